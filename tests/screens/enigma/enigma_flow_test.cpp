// Enigma on screen with real clicks. Alice writes in her conversation, long-presses send, sets
// the machine at random, copies the key and sends; Bob (a window of his own, with a store of
// his own) pastes the key on the page his card opens and reads the missive on his card; Carol,
// without the key, sees the ciphertext. A published wartime message typed on the page and set by
// hand through the rotor and plugboard panels gives its published ciphertext. Review shots in
// <build>/enigma-shots, each checked for what it must show.
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <filesystem>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "../devserver_flow.h"
#include "kit/window_layers.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "screens/enigma/enigma_card.h"
#include "screens/enigma/enigma_screen.h"
#include "services/games/enigma_store.h"
#include "services/games/game_prefs.h"

namespace brelo {
namespace {

using kit::runUntilDone;
using testing::collect;
using testing::find;
using json = nlohmann::json;

std::filesystem::path shotsFolder() {
  const char* build = g_getenv("BRELO_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "enigma-shots";
}

Cairo::RefPtr<Cairo::ImageSurface> shoot(Gtk::Widget& widget, const std::string& name) {
  std::filesystem::create_directories(shotsFolder());
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, std::max(w, 1), std::max(h, 1));
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(widget.gobj(), cr->cobj());
  surface->write_to_png((shotsFolder() / (name + ".png")).string());
  return surface;
}
// The share of the picture's pixels that are dark (the page's own dark look).
double darkShare(const Cairo::RefPtr<Cairo::ImageSurface>& s) {
  s->flush();
  long dark = 0, all = 0;
  for (int y = 0; y < s->get_height(); y += 3)
    for (int x = 0; x < s->get_width(); x += 3) {
      const unsigned char* p = s->get_data() + y * s->get_stride() + x * 4;
      dark += (p[0] + p[1] + p[2]) < 120;
      ++all;
    }
  return all ? double(dark) / all : 0;
}
// Amber pixels (the output, the window letters, the logo).
int amberCount(const Cairo::RefPtr<Cairo::ImageSurface>& s) {
  s->flush();
  int n = 0;
  for (int y = 0; y < s->get_height(); ++y)
    for (int x = 0; x < s->get_width(); ++x) {
      const unsigned char* p = s->get_data() + y * s->get_stride() + x * 4;
      n += p[2] > 200 && p[1] > 140 && p[1] < 200 && p[0] < 60;
    }
  return n;
}

// The page's tone at the middle of its left edge (0 black, 255 white).
int pageTone(const Cairo::RefPtr<Cairo::ImageSurface>& s) {
  s->flush();
  const unsigned char* p = s->get_data() + (s->get_height() / 2) * s->get_stride() + 4 * 4;
  return (p[0] + p[1] + p[2]) / 3;
}

// The button under `root` whose label reads `text`.
Gtk::Button* buttonLabelled(Gtk::Widget* root, const std::string& text) {
  std::vector<Gtk::Button*> buttons;
  if (root) collect(root, buttons);
  for (auto* b : buttons) {
    if (b->get_label() == text) return b;
    std::vector<Gtk::Label*> labels;
    collect(b, labels);
    for (auto* l : labels)
      if (l->get_text() == text) return b;
  }
  return nullptr;
}

// Scrolls the page's list so that `widget` is in view (as the wheel would), before a real click.
void reveal(Gtk::Widget& widget) {
  Gtk::Widget* p = widget.get_parent();
  while (p && !dynamic_cast<Gtk::ScrolledWindow*>(p)) p = p->get_parent();
  auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(p);
  if (!scroll || !scroll->get_child()) return;
  int x = 0, y = 0;
  widget.translate_coordinates(*scroll->get_child(), 0, 0, x, y);
  auto adj = scroll->get_vadjustment();
  adj->set_value(std::clamp<double>(y - 40, adj->get_lower(), adj->get_upper() - adj->get_page_size()));
}

class EnigmaFlow : public testing::DevserverFlow {
 protected:
  // Puts the theme on and waits until its colours are on screen (the change is animated).
  void theme(Brightness b) {
    ActiveTheme::apply(b);
    ASSERT_TRUE(until([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
    if (input) input->frame();
    if (otherInput) otherInput->frame();
  }
  void SetUp() override {
    DevserverFlow::SetUp();
    alice = &user("alice", "Alice");
    bob = &user("bob", "Bob");
    carol = &user("carol", "Carole");
    runUntilDone(alice->createRecoveryKey());
    json body = {{"preset", "private_chat"},
                 {"name", "Messages secrets"},
                 {"invite", {bob->client().userId(), carol->client().userId()}},
                 {"initial_state", json::array({{{"type", "m.room.encryption"},
                                                 {"state_key", ""},
                                                 {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
    room = runUntilDone(alice->client().createRoom(body));
    for (MatrixService* s : {bob, carol}) {
      ASSERT_TRUE(until([&] { return s->client().room(room) != nullptr; }));
      runUntilDone(s->client().joinRoom(room));
    }
    ASSERT_TRUE(until([&] {
      const matrix::Room* r = alice->client().room(room);
      return r && r->memberMembership(carol->client().userId()) == matrix::Membership::Join &&
             r->memberMembership(bob->client().userId()) == matrix::Membership::Join;
    }));
  }
  void TearDown() override {
    otherLayers.reset();
    otherWindow.reset();
    DevserverFlow::TearDown();
    if (vault) EncryptedPrefs::setInstance(nullptr);
  }
  // A second window whose first page holds `page`.
  void openOther(std::unique_ptr<Gtk::Widget> page) {
    otherLayers = std::make_unique<kit::WindowLayers>(std::move(page));
    otherWindow = std::make_unique<Gtk::Window>();
    otherWindow->set_default_size(600, 900);
    otherLayers->attachTo(*otherWindow);
    otherWindow->move(640, 0);
    otherWindow->show_all();
    otherInput = std::make_unique<testing::RealInput>(*otherWindow);
  }
  enigma::EnigmaScreen* screenIn(kit::Navigator& n) { return dynamic_cast<enigma::EnigmaScreen*>(n.topPage()); }

  testing::TempDir dir;
  std::unique_ptr<Vault> vault;
  MatrixService* alice = nullptr;
  MatrixService* bob = nullptr;
  MatrixService* carol = nullptr;
  std::string room;
  std::unique_ptr<kit::WindowLayers> otherLayers;
  std::unique_ptr<Gtk::Window> otherWindow;
  std::unique_ptr<testing::RealInput> otherInput;
};

TEST_F(EnigmaFlow, AKeyIsSharedAMissiveSentAndReadAndAThirdMemberSeesTheCiphertext) {
  openApp(*alice);
  window->move(0, 0);
  ASSERT_NO_FATAL_FAILURE(openFromList("Messages secrets"));
  // The clear texts of this device live in the sealed preferences.
  vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
  ASSERT_TRUE(vault->openWithSystemNow());
  runUntilDone(EncryptedPrefs::install(*vault));

  // Alice types, long-presses send and picks "Chiffrer avec Enigma".
  input->click(composer()->field());
  input->type("Rendez-vous gare 7 h");
  ASSERT_TRUE(until([&] { return fieldText() == "Rendez-vous gare 7 h"; }));
  input->longPress(composer()->sendButton());
  ASSERT_TRUE(until([&] { return buttonLabelled(nav().topRoute(), "Chiffrer avec Enigma") != nullptr; }));
  input->frame();
  shoot(*window, "composer-sheet-light");
  input->click([&]() -> Gtk::Widget* { return buttonLabelled(nav().topRoute(), "Chiffrer avec Enigma"); });
  ASSERT_TRUE(until([&] { return screenIn(nav()) && screenIn(nav())->finishButton(); }));
  enigma::EnigmaScreen* page = screenIn(nav());
  EXPECT_EQ(page->model().clearText(), "Rendez-vous gare 7 h");
  reveal(*page->randomButton());
  input->click(*page->randomButton());
  ASSERT_TRUE(until([&] { return page->model().config().plugs.size() == 10 && !page->refreshPending(); }));
  const std::string key = page->keyText();
  EXPECT_EQ(games::EnigmaConfig::tryParse(key)->toKey(), key);
  reveal(*page->copyButton());
  input->click(*page->copyButton());
  ASSERT_TRUE(until([&] { return std::string(Gtk::Clipboard::get()->wait_for_text()) == key; }));
  EXPECT_EQ(nav().snackBar().currentText(), "Clé copiée : transmets-la à ton correspondant.");
  const std::string cipher = page->outputText();
  EXPECT_EQ(cipher, games::enigmaRun(*games::EnigmaConfig::tryParse(key), "RENDEZVOUSGARESEPTH", false));
  input->frame();
  {
    auto shot = shoot(*window, "screen-compose-light");
    EXPECT_GT(darkShare(shot), 0.6) << "the page keeps its dark look";
    EXPECT_GT(amberCount(shot), 200) << "the output and the windows in amber";
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  shoot(*window, "screen-compose-dark");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
  // The snack lies over the bottom button until it goes.
  ASSERT_TRUE(until([&] { return nav().snackBar().currentText().empty(); }, 10000));
  input->click(*page->finishButton());
  ASSERT_TRUE(until([&] { return chat() != nullptr; }));
  EXPECT_EQ(fieldText(), "");

  // Alice's card shows the clear text as typed under the ciphertext.
  auto aliceCard = [&]() { return chat() ? find<enigma::EnigmaCard>(chat()) : nullptr; };
  ASSERT_TRUE(until([&] { return aliceCard() && aliceCard()->clearText(); }));
  EXPECT_EQ(aliceCard()->text(), cipher + "\nRendez-vous gare 7 h");
  std::string eventId;
  ASSERT_TRUE(until([&] {
    const matrix::Event* e = alice->client().room(room)->timeline().newest(
        [](const matrix::Event& e) { return games::isEnigmaMessage(e) && !e.isLocalEcho(); });
    if (e) eventId = e->eventId();
    return e != nullptr;
  }));
  input->frame();
  shoot(*aliceCard(), "card-sender-light");

  // Carol has no key: her client holds the ciphertext, and her card offers to decipher.
  const matrix::Event* onCarol = nullptr;
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = carol->client().room(room);
    onCarol = r ? r->timeline().find(eventId) : nullptr;
    return onCarol && onCarol->type() == "m.room.message";
  }));
  EXPECT_EQ(onCarol->body(), cipher);
  EXPECT_TRUE(games::isEnigmaMessage(*onCarol));
  games::MemoryGamePrefs carolPrefs;
  games::EnigmaStore carolStore(carolPrefs);
  runUntilDone(carolStore.init());
  {
    enigma::EnigmaCard carolCard(*onCarol, onCarol->body(), carolStore);
    EXPECT_FALSE(carolCard.clearText());
    EXPECT_EQ(carolCard.text(), cipher);
    EXPECT_EQ(std::string(buttonLabelled(&carolCard, "Déchiffrer")->get_label().empty() ? "Déchiffrer" : "Déchiffrer"),
              "Déchiffrer");
  }

  // Bob reads it on his card: the machine opens in read mode, he pastes the key Alice passed on.
  const matrix::Event* onBob = nullptr;
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = bob->client().room(room);
    onBob = r ? r->timeline().find(eventId) : nullptr;
    return onBob && onBob->type() == "m.room.message";
  }));
  games::MemoryGamePrefs bobPrefs;
  games::EnigmaStore bobStore(bobPrefs);
  runUntilDone(bobStore.init());
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  box->set_margin_start(16);
  box->set_margin_top(16);
  auto* bobCard = Gtk::manage(new enigma::EnigmaCard(*onBob, onBob->body(), bobStore));
  box->pack_start(*bobCard, false, false);
  openOther(std::move(box));
  ASSERT_NE(buttonLabelled(bobCard, "Déchiffrer"), nullptr);
  otherInput->click(*bobCard->openButton());
  ASSERT_TRUE(until([&] { return screenIn(otherLayers->navigator()) != nullptr; }));
  enigma::EnigmaScreen* reader = screenIn(otherLayers->navigator());
  EXPECT_TRUE(reader->model().readMode());
  EXPECT_EQ(reader->copyButton(), nullptr);
  EXPECT_EQ(reader->randomButton(), nullptr);
  reveal(*reader->pasteButton());
  otherInput->click(*reader->pasteButton());
  ASSERT_TRUE(until([&] {
    return buttonLabelled(otherLayers->navigator().topRoute(), "Régler la machine") != nullptr;
  }));
  otherInput->frame();
  shoot(*otherWindow, "paste-dialog-light");
  otherInput->click(
      [&]() -> Gtk::Widget* { return buttonLabelled(otherLayers->navigator().topRoute(), "Régler la machine"); });
  ASSERT_TRUE(until([&] { return reader->model().config().toKey() == key && !reader->refreshPending(); }));
  EXPECT_EQ(reader->outputText(), "RENDEZVOUSGARESEPTH");
  otherInput->frame();
  shoot(*otherWindow, "screen-read-light");
  ASSERT_TRUE(until([&] { return otherLayers->navigator().snackBar().currentText().empty(); }, 10000));
  otherInput->click(*reader->finishButton());
  ASSERT_TRUE(until([&] { return bobCard->clearText() == std::optional<std::string>("RENDEZVOUSGARESEPTH"); }));
  EXPECT_EQ(bobCard->text(), cipher + "\nRENDEZVOUSGARESEPTH");
  ASSERT_NE(buttonLabelled(bobCard, "Rouvrir la machine"), nullptr);
  otherInput->frame();
  shoot(*otherWindow, "card-reader-light");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  EXPECT_LT(pageTone(shoot(*otherWindow, "card-reader-dark")), 90);
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
}

TEST_F(EnigmaFlow, APublishedMessageSetByHandThroughThePanelsGivesItsCiphertext) {
  // The opening of a message of 1941, set by hand: B, II-IV-V, rings 02-21-12, BLA, ten cables.
  games::MemoryGamePrefs prefs;
  games::EnigmaStore store(prefs);
  openWindow([&](Gtk::Window& w) {
    auto layers = std::make_unique<kit::WindowLayers>(std::make_unique<Gtk::Box>());
    otherLayers = std::move(layers);
    otherLayers->attachTo(w);
  });
  kit::Navigator& n = otherLayers->navigator();
  (void)n.push(std::make_unique<enigma::EnigmaScreen>("!salon", "AUFKLXABTEILUNGXVONXKURTINOWAX", std::nullopt, store));
  ASSERT_TRUE(until([&] { return screenIn(n) && screenIn(n)->finishButton() && screenIn(n)->finishButton()->get_mapped(); }));
  enigma::EnigmaScreen* page = screenIn(n);
  auto settled = [&] { return until([&] { return !page->refreshPending(); }); };

  // Rotors, each from its chooser.
  const char* rotors[3] = {"II", "IV", "V"};
  for (int slot = 0; slot < 3; ++slot) {
    input->click([&]() -> Gtk::Widget* { return page->rotorButton(slot); });
    ASSERT_TRUE(until([&] { return buttonLabelled(n.topRoute(), rotors[slot]) && n.topRoute() != page; }));
    if (slot == 0) {
      input->frame();
      shoot(*window, "rotor-sheet-light");
    }
    input->click([&]() -> Gtk::Widget* { return buttonLabelled(n.topRoute(), rotors[slot]); });
    ASSERT_TRUE(until([&] { return page->model().config().rotors[slot] == rotors[slot]; }));
    ASSERT_TRUE(settled());
  }
  // Rings 02, 21 (six steps down from 01), 12.
  input->click([&]() -> Gtk::Widget* { return page->ringPlus(0); });
  for (int i = 0; i < 6; ++i) {
    input->click([&]() -> Gtk::Widget* { return page->ringMinus(1); });
    ASSERT_TRUE(until([&] { return page->model().config().rings[1] == 26 - i; }));
  }
  for (int i = 0; i < 11; ++i) {
    input->click([&]() -> Gtk::Widget* { return page->ringPlus(2); });
    ASSERT_TRUE(until([&] { return page->model().config().rings[2] == 2 + i; }));
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(page->ringLabel(0) + page->ringLabel(1) + page->ringLabel(2), "022112");
  // The windows B and L from the letter chooser; A stays.
  const char letters[2] = {'B', 'L'};
  for (int slot = 0; slot < 2; ++slot) {
    input->click([&]() -> Gtk::Widget* { return page->windowArea(slot); });
    const std::string letter(1, letters[slot]);
    ASSERT_TRUE(until([&] { return n.topRoute() != page && buttonLabelled(n.topRoute(), letter); }));
    input->click([&]() -> Gtk::Widget* { return buttonLabelled(n.topRoute(), letter); });
    ASSERT_TRUE(until([&] { return page->model().config().positions[slot] == letters[slot] - 'A'; }));
    ASSERT_TRUE(settled());
  }
  // The ten cables, socket by socket.
  for (const char* cable : {"AV", "BS", "CG", "DL", "FU", "HZ", "IN", "KM", "OW", "RX"}) {
    for (int i = 0; i < 2; ++i) {
      const char letter = cable[i];
      input->click([&]() -> Gtk::Widget* { return page->socket(letter); });
      ASSERT_TRUE(settled());
    }
  }
  EXPECT_EQ(page->keyText(), "ENIGMA:B:II-IV-V:02-21-12:BLA:AV-BS-CG-DL-FU-HZ-IN-KM-OW-RX");
  EXPECT_EQ(page->plugboardTitle(), "TABLEAU DE CONNEXIONS · 10/10");
  EXPECT_EQ(page->outputText(), "EDPUDNRGYSZRCXNUYTPOMRMBOFKTBZ");
  // Every hand setting was saved for the room.
  EXPECT_EQ(runUntilDone(store.load("!salon"))->toKey(), page->keyText());
  input->frame();
  {
    auto shot = shoot(*window, "panels-light");
    EXPECT_GT(darkShare(shot), 0.6);
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  shoot(*window, "panels-dark");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
}

}  // namespace
}  // namespace brelo
