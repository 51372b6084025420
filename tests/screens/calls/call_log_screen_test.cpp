// The call log of a room under a display, against the in-process homeserver: the room's call
// events sent by our client, loaded back from its history, listed newest first with their chips;
// a chip chosen with a click; review shots in both themes.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "../login_ui.h"
#include "../theme_colours.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "matrix/client.h"
#include "screens/calls/call_log_screen.h"
#include "theme/pelsot_theme.h"

namespace brelo {
namespace {

using kit::runUntilDone;
using testing::RealInput;

// Walks the widget tree depth first and appends the text of the labels that are mapped, so a label
// hidden on screen is left out. The vector is not cleared here: a caller that reads the screen
// twice empties it in between.
void labelsOf(Gtk::Widget& w, std::vector<std::string>& out) {
  if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && l->get_mapped()) out.push_back(l->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) labelsOf(*child, out);
}
// Returns the first toggle button, depth first, whose label starts with the prefix, or null when
// there is none. The rfind from position 0 matches only at the very start, so "Tous" finds "Tous
// (2)" without the caller knowing the count.
Gtk::ToggleButton* chip(Gtk::Widget& w, const std::string& prefix) {
  if (auto* b = dynamic_cast<Gtk::ToggleButton*>(&w); b && b->get_label().rfind(prefix, 0) == 0) return b;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children())
      if (auto* found = chip(*child, prefix)) return found;
  return nullptr;
}

TEST(CallLogScreen, ListsTheRoomsCallsAndFiltersThem) {
  testing::initDisplay();
  Langue::current().set("fr");
  devserver::Options options;
  // The two registrations below pass this same token.
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  matrix::Client ana;
  runUntilDone(ana.checkHomeserver(server->baseUrl()));
  runUntilDone(ana.registerAccount("ana", "mot-de-passe-long", "jeton"));
  std::string nils;
  {
    // This client lives only for the block: the test needs nils's account and user ID, not an open
    // session.
    matrix::Client other;
    runUntilDone(other.checkHomeserver(server->baseUrl()));
    runUntilDone(other.registerAccount("nils", "mot-de-passe-nils", "jeton"));
    nils = other.userId();
  }
  const std::string room = runUntilDone(ana.startDirectChat(nils));
  // Two calls placed by ana: one answered (by nils's side, written here by ana's client for the
  // test), one that nils never took.
  auto send = [&](const std::string& type, nlohmann::json content) {
    // The content is taken by value, so these additions stay local. Each send finishes before the
    // next starts, which keeps invite, answer and hangup in that order in the room.
    content["version"] = "1";
    content["party_id"] = "P";
    runUntilDone(ana.sendEvent(room, type, content));
  };
  send("m.call.invite", {{"call_id", "c1"}, {"lifetime", 60000}, {"offer", {{"type", "offer"}, {"sdp", "v=0\nm=audio"}}}});
  send("m.call.answer", {{"call_id", "c1"}, {"answer", {{"type", "answer"}, {"sdp", "v=0\nm=audio"}}}});
  send("m.call.hangup", {{"call_id", "c1"}, {"reason", "user_hangup"}});
  // The m=video line sets this call apart from c1, which has audio alone; it is the one behind
  // "Appel vidéo sans réponse" and "Vidéo (1)".
  send("m.call.invite", {{"call_id", "c2"}, {"lifetime", 60000}, {"offer", {{"type", "offer"}, {"sdp", "v=0\nm=audio\nm=video"}}}});
  send("m.call.hangup", {{"call_id", "c2"}, {"reason", "invite_timeout"}});
  runUntilDone(ana.syncOnce(0));

  Gtk::Window window;
  window.set_default_size(480, 640);
  kit::WindowLayers layers(std::make_unique<Gtk::Label>("accueil"));
  layers.attachTo(window);
  window.show_all();
  auto owned = std::make_unique<calls::CallLogScreen>(ana, room);
  // Kept before the move, since push takes ownership; the pointer is good while the navigator
  // holds the screen.
  calls::CallLogScreen* screen = owned.get();
  (void)layers.navigator().push(std::move(owned));
  ASSERT_TRUE(kit::runUntil([&] { return !screen->loading(); }, 20000));
  RealInput input(window);
  input.frame();

  std::vector<std::string> texts;
  labelsOf(*screen, texts);
  // Captures the vector by reference, so after the refill further down it searches the new labels.
  auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has("Journal des appels"));
  EXPECT_TRUE(has("Aujourd’hui"));
  EXPECT_TRUE(has("Appel vidéo sans réponse"));
  EXPECT_TRUE(has("Appel audio émis"));
  ASSERT_NE(chip(*screen, "Tous"), nullptr);
  EXPECT_EQ(chip(*screen, "Tous")->get_label(), "Tous (2)");
  EXPECT_EQ(chip(*screen, "📹")->get_label(), "📹 Vidéo (1)");
  // The unanswered c2 does not count, because ana placed it herself.
  EXPECT_EQ(chip(*screen, "📵")->get_label(), "📵 Manqués (0)");
  EXPECT_GE(screen->requests(), 0);
  EXPECT_LE(screen->requests(), calls::CallLogScreen::kMaxRequests);
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    ActiveTheme::apply(b);
    // A frame is drawn after the theme change so that the shot shows the new colours.
    input.frame();
    testing::writeShot(window, "shots/calls", std::string("journal-") + (b == Brightness::light ? "clair" : "sombre"));
  }
  ActiveTheme::apply(Brightness::light);

  // Missed calls: none for the caller.
  input.click([&]() -> Gtk::Widget* { return chip(*screen, "📵"); });
  ASSERT_TRUE(kit::runUntil([&] { return screen->filter() == calls::CallLogFilter::missed; }));
  input.frame();
  // Without this, "Appel audio émis" from the first reading would still be found and fail the last
  // check.
  texts.clear();
  labelsOf(*screen, texts);
  EXPECT_TRUE(has("Aucun appel ici pour l’instant."));
  EXPECT_FALSE(has("Appel audio émis"));
}

}  // namespace
}  // namespace brelo
