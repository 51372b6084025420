#pragma once
// The Enigma page: the machine set by hand or by a key, and the live output. Compose mode (from
// the composer) enciphers the composer's text and gives back an `EnigmaSendResult`; read mode
// (from a card) deciphers a received ciphertext and gives back the text read. The page always
// has its own dark look with an amber accent.
//
//   auto sent = co_await nav.push<games::EnigmaSendResult>(
//       std::make_unique<EnigmaScreen>(roomId, text, std::nullopt));
//   auto read = co_await nav.push<std::string>(std::make_unique<EnigmaScreen>(roomId, "", cipher));
//
// The settings change only through the model's `apply`, which saves them for the room; the
// settings saved for the room (else the last ones) replace the defaults once loaded.

#include <gtkmm.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/screen.h"
#include "screens/enigma/enigma_screen_model.h"
#include "services/games/enigma_store.h"

namespace brelo::enigma {

class EnigmaScreen : public kit::Screen {
 public:
  EnigmaScreen(std::string roomId, std::string initialClear, std::optional<std::string> ciphertext,
               games::EnigmaStore& store = games::EnigmaStore::instance());
  ~EnigmaScreen() override;

  EnigmaScreenModel& model() { return _model; }
  // For tests: what is on screen.
  Gtk::TextView* clearField() const { return _clearField; }
  std::string outputText() const { return _output ? std::string(_output->get_text()) : std::string(); }
  std::string keyText() const { return _key ? std::string(_key->get_text()) : std::string(); }
  Gtk::Button* finishButton() const { return _finish; }
  Gtk::Button* copyButton() const { return _copy; }
  Gtk::Button* pasteButton() const { return _paste; }
  Gtk::Button* randomButton() const { return _random; }
  Gtk::Button* reflectorButton(int i) const { return _reflectors[i]; }
  Gtk::Button* rotorButton(int slot) const { return _rotorNames[slot]; }
  Gtk::Button* upButton(int slot) const { return _ups[slot]; }
  Gtk::Button* downButton(int slot) const { return _downs[slot]; }
  Gtk::Widget* windowArea(int slot) const { return _windows[slot]; }
  Gtk::Button* ringMinus(int slot) const { return _ringMinus[slot]; }
  Gtk::Button* ringPlus(int slot) const { return _ringPlus[slot]; }
  std::string ringLabel(int slot) const { return _rings[slot] ? std::string(_rings[slot]->get_text()) : ""; }
  Gtk::Button* socket(char letter) const;
  Gtk::Button* unplugAllButton() const { return _unplugAll; }
  std::string plugboardTitle() const { return _plugTitle ? std::string(_plugTitle->get_text()) : ""; }
  std::string plugboardLine() const { return _plugLine ? std::string(_plugLine->get_text()) : ""; }
  // Whether the pages' parts drawn from the model are up to date (a refresh runs at idle).
  bool refreshPending() const { return _refresh.connected(); }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  void scheduleRefresh();
  void refresh();
  void fillRotors();
  void fillPlugboard();
  void snack(const std::string& text);
  void finish();
  kit::Task<void> loadSaved(games::EnigmaStore& store);
  kit::Task<void> pickRotor(int slot);
  kit::Task<void> pickPosition(int slot);
  kit::Task<void> pasteKey();
  void copyKey();

  EnigmaScreenModel _model;
  kit::ListenerHandle _listen;
  sigc::connection _refresh;
  bool _built = false;
  // Widgets of the page.
  Gtk::TextView* _clearField = nullptr;
  Gtk::Label* _output = nullptr;
  Gtk::Label* _key = nullptr;
  Gtk::Button* _finish = nullptr;
  Gtk::Button* _copy = nullptr;
  Gtk::Button* _paste = nullptr;
  Gtk::Button* _random = nullptr;
  Gtk::Box* _rotorsBox = nullptr;
  Gtk::Box* _plugBox = nullptr;
  Gtk::Box* _plugTitleRow = nullptr;
  Gtk::Label* _plugTitle = nullptr;
  Gtk::Label* _plugLine = nullptr;
  Gtk::Button* _unplugAll = nullptr;
  std::array<Gtk::Button*, 2> _reflectors{};
  std::array<Gtk::Button*, 3> _rotorNames{}, _ups{}, _downs{}, _ringMinus{}, _ringPlus{};
  std::array<Gtk::Widget*, 3> _windows{};
  std::array<Gtk::Label*, 3> _rings{};
  std::map<char, Gtk::Button*> _sockets;
  std::vector<Glib::RefPtr<Gtk::Gesture>> _gestures;
};

}  // namespace brelo::enigma
