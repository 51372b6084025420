#pragma once
// The card of an Enigma missive in its bubble: the ciphertext, the clear text when this device
// knows it (sent from here, or read here before), and a button that opens the machine on the
// ciphertext ("Déchiffrer", or "Rouvrir la machine" once a clear text is known). What the
// machine reads is remembered for the event and shown from then on.

#include <gtkmm.h>

#include <optional>
#include <string>

#include "kit/notifier.h"
#include "matrix/event.h"
#include "services/games/enigma_store.h"

namespace brelo::enigma {

// The known clear text of an Enigma missive: by its event id, else by the transaction id of its
// unsigned data; none when this device knows neither.
std::optional<std::string> knownClearText(const games::EnigmaStore& store, const matrix::Event& event);

class EnigmaCard : public Gtk::Box {
 public:
  EnigmaCard(matrix::Event event, std::string ciphertext, games::EnigmaStore& store = games::EnigmaStore::instance());

  const std::optional<std::string>& clearText() const { return _clear; }
  Gtk::Button* openButton() const { return _open; }
  std::string text() const;

 private:
  void build();

  matrix::Event _event;
  std::string _ciphertext;
  games::EnigmaStore& _store;
  std::optional<std::string> _clear;
  Gtk::Button* _open = nullptr;
  std::vector<Gtk::Label*> _labels;
  kit::ListenerHandle _changes;
};

}  // namespace brelo::enigma
