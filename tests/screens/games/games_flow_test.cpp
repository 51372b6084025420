// Two users of the in-process homeserver play the wheel and chifoumi through the screens with
// real clicks. Alice runs the whole program in her window (her conversation's bubbles show the
// cards, her live show draws over the window); Bob has a window of his own whose page holds his
// cards, with a live show of his own. Both must see the same outcome. Review shots go to
// <build>/game-shots, each checked for what it must show.
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <filesystem>

#include "../devserver_flow.h"
#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "kit/window_layers.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "screens/chifoumi/chifoumi_cards.h"
#include "screens/chifoumi/chifoumi_views.h"
#include "screens/wheel/wheel_cards.h"
#include "screens/wheel/wheel_create_screen.h"
#include "screens/wheel/wheel_view.h"
#include "services/games/chifoumi_service.h"
#include "services/games/game_prefs.h"
#include "services/games/live_show.h"
#include "services/games/wheel_service.h"
#include "views/live_layer.h"

namespace brelo {
namespace {

using kit::runUntilDone;
using testing::collect;
using testing::find;
using json = nlohmann::json;
using games::Hand;

// Without BRELO_BUILD_DIR in the environment the pictures land under the working directory.
std::filesystem::path shotsFolder() {
  const char* build = g_getenv("BRELO_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "game-shots";
}

// Draws the widget into a picture of its allocated size and returns the picture as well as saving
// it, so that a test can check the pixels it has just written. A side of 0, as on a widget not
// laid out yet, is raised to 1 to keep the surface valid.
Cairo::RefPtr<Cairo::ImageSurface> shoot(Gtk::Widget& widget, const std::string& name) {
  std::filesystem::create_directories(shotsFolder());
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, std::max(w, 1), std::max(h, 1));
  auto cr = Cairo::Context::create(surface);
  // GTK draws the widget with its top left corner at the context's origin, so pixel (0, 0) is the
  // widget's own corner wherever it lies in its window.
  gtk_widget_draw(widget.gobj(), cr->cobj());
  surface->write_to_png((shotsFolder() / (name + ".png")).string());
  return surface;
}

// The page's tone at the middle of its left edge (0 black, 255 white).
int pageTone(const Cairo::RefPtr<Cairo::ImageSurface>& s) {
  // Cairo may still hold pending drawing; the flush comes before the bytes are read directly.
  s->flush();
  // Rows are get_stride() bytes apart and a pixel takes 4 bytes, so this is the pixel at x = 4 on
  // the middle row: row 450 in a picture 900 high.
  const unsigned char* p = s->get_data() + (s->get_height() / 2) * s->get_stride() + 4 * 4;
  // The average of the three colour bytes. Their order does not matter here, and alpha is left
  // out, so a spot where nothing was drawn reads 0, like black.
  return (p[0] + p[1] + p[2]) / 3;
}

struct Rgb8 {
  int r, g, b;
};
// Nothing checks the bounds: x and y must lie inside the picture.
Rgb8 pixelOf(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  s->flush();
  const unsigned char* p = s->get_data() + y * s->get_stride() + x * 4;
  // FORMAT_ARGB32 is a 32-bit word in the machine's byte order, so on a little-endian machine the
  // bytes in memory are blue, green, red, alpha. That is why red comes from p[2].
  return {p[2], p[1], p[0]};
}
// How many pixels of the picture are near `c`.
int countNear(const Cairo::RefPtr<Cairo::ImageSurface>& s, Rgb8 c, int tolerance = 12) {
  s->flush();
  int n = 0;
  // One pixel in four is looked at, every other column of every other row: a 600 × 900 picture
  // gives 300 × 450 = 135000 samples. The thresholds of the tests count samples, so 50 stands for
  // about 200 pixels of the picture.
  for (int y = 0; y < s->get_height(); y += 2)
    for (int x = 0; x < s->get_width(); x += 2) {
      Rgb8 p = pixelOf(s, x, y);
      // Each channel must be within the tolerance on its own. With the default of 12, an orange
      // whose blue is 0x2B (43) accepts 31 to 55, which lets through small rounding but loses most
      // blended edge pixels.
      if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance) ++n;
    }
  return n;
}
// These two colours are matched against what the wheel really paints, so a change to its pointer
// or to its first segment must be carried over here, or the counts drop.
constexpr Rgb8 kPointerOrange{0xE8, 0x76, 0x2B};
constexpr Rgb8 kSlot0Blue{0x7F, 0xA7, 0xC9};

// Both users live in one process. Alice goes through the process-wide LiveShow::instance(), which
// her app displays, while Bob's cards receive bobShow with its own preferences; that keeps what
// one has watched apart from what the other has. The theme, the sealed preferences and
// ChifoumiSeals::instance() are shared by the two.
class GamesFlow : public testing::DevserverFlow {
 protected:
  // Puts the theme on and waits until its colours are on screen (the change is animated).
  void theme(Brightness b) {
    ActiveTheme::apply(b);
    // An ASSERT only leaves the function it stands in, so callers wrap theme() in
    // ASSERT_NO_FATAL_FAILURE to stop the test too when the colours never settle.
    ASSERT_TRUE(until([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
    // Either input can still be null while SetUp is under way. Both windows get a frame because
    // the theme is common to them and either may be photographed next.
    if (input) input->frame();
    if (bobInput) bobInput->frame();
  }
  // The order matters: the server and both sessions first, then a room both have joined, then
  // Alice's app opened on that room, then the sealed preferences, and Bob's window last. If an
  // assertion fails on the way, GoogleTest skips the test body but still runs TearDown.
  void SetUp() override {
    DevserverFlow::SetUp();
    // The base's vector owns the sessions through unique_ptr, so this pointer stays good when
    // adding Bob makes the vector grow.
    alice = &user("alice", "Alice");
    bob = &user("bob", "Bob");
    runUntilDone(alice->createRecoveryKey());
    // Encryption is part of the room's initial state, so it is on before the first game event is
    // sent.
    json body = {{"preset", "private_chat"},
                 {"name", "Jeux"},
                 {"invite", {bob->client().userId()}},
                 {"initial_state", json::array({{{"type", "m.room.encryption"},
                                                 {"state_key", ""},
                                                 {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
    room = runUntilDone(alice->client().createRoom(body));
    // The room reaches Bob's client through its sync, so the invitation has to show up there
    // before he can join.
    ASSERT_TRUE(until([&] { return bob->client().room(room) != nullptr; }));
    runUntilDone(bob->client().joinRoom(room));
    // Bob's join finishing on his side says nothing about Alice's client. Waiting until her copy
    // of the room lists him as joined keeps the games from starting with a member she does not
    // know yet.
    ASSERT_TRUE(until([&] {
      const matrix::Room* r = alice->client().room(room);
      return r && r->memberMembership(bob->client().userId()) == matrix::Membership::Join;
    }));
    openApp(*alice);
    window->move(0, 0);
    // The name has to equal the one given in the creation body, since the row is found by its
    // text.
    ASSERT_NO_FATAL_FAILURE(openFromList("Jeux"));
    // Chifoumi keeps its seals in the sealed preferences (installed once the home has settled).
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    // Bob's window: a page for his cards, his own live show over it.
    auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
    // Taken before the page is moved into bobLayers, which owns it from then on. The pointer is
    // good only until bobLayers is reset.
    bobPage = page.get();
    bobPage->set_margin_start(16);
    bobPage->set_margin_top(16);
    bobLayers = std::make_unique<kit::WindowLayers>(std::move(page));
    // This layer joins Bob's show to the live slot inside bobLayers, so it must go before
    // bobLayers does, as TearDown has it.
    bobLive = std::make_unique<LiveLayer>(bobLayers->liveSlot(), bobShow);
    bobWindow = std::make_unique<Gtk::Window>();
    bobWindow->set_default_size(600, 900);
    bobLayers->attachTo(*bobWindow);
    // Alice's window is asked to sit at 0 with a width of 600, so 640 leaves a gap of 40 between
    // the two and a real click meant for one window does not fall on the other.
    bobWindow->move(640, 0);
    bobWindow->show_all();
    bobInput = std::make_unique<testing::RealInput>(*bobWindow);
  }
  // Takes things down from the users inwards: the shows, the automatic reveals, Bob's layer, his
  // pages, his window, and only then the base, which destroys Alice's app, the sessions and the
  // server.
  void TearDown() override {
    // This show outlives the test because it belongs to the process; left open, its content would
    // still be there for the next test.
    games::LiveShow::instance().close();
    bobShow.close();
    // The reveals were built on the sessions' clients, so they go before the base clears the
    // sessions.
    aliceReveal.reset();
    bobReveal.reset();
    bobLive.reset();
    bobLayers.reset();
    bobWindow.reset();
    DevserverFlow::TearDown();
    // Done while the vault is still a live member, so the global preferences never outlast the
    // vault they were installed from.
    EncryptedPrefs::setInstance(nullptr);
  }

  // The event `id` once Bob's client holds it.
  std::optional<matrix::Event> onBob(const std::string& id) {
    const matrix::Event* e = nullptr;
    // ASSERT cannot be used in a function that returns a value. A timeout is therefore recorded
    // here and reported as nullopt, and the caller must test the result before using it.
    EXPECT_TRUE(until([&] {
      const matrix::Room* r = bob->client().room(room);
      e = r ? r->timeline().find(id) : nullptr;
      return e != nullptr;
    })) << id;
    if (!e) return std::nullopt;
    // A copy, so the caller does not depend on a pointer into a timeline that goes on changing.
    return *e;
  }
  template <class Card, class... Args>
  Card& addBobCard(Args&&... args) {
    // Bob's client is always passed first, and the caller's arguments follow it. The page manages
    // the card, so the returned reference is good until the page is destroyed.
    auto* card = Gtk::manage(new Card(bob->client(), std::forward<Args>(args)...));
    bobPage->pack_start(*card, false, false);
    // GTK 3 widgets start hidden, so a card added after the window was shown has to be shown as
    // well.
    bobPage->show_all();
    return *card;
  }

  // Null when nothing is on the show, which is how the tests see that a show has been closed.
  Gtk::Widget* aliceShown() { return app->layers().liveSlot().content(); }
  Gtk::Widget* bobShown() { return bobLayers->liveSlot().content(); }
  template <class T>
  T* aliceCard() {
    // Searched again on each call, and null when the conversation is not the top page. The tests
    // do not keep the pointer between steps, since the card may be replaced as the conversation
    // changes.
    return chat() ? find<T>(chat()) : nullptr;
  }
  // A hand button of the picker under `root` once the countdown has ended.
  static Gtk::Widget* handButton(Gtk::Widget* root, Hand hand) {
    // The tree can hold several pickers, for instance when a rematch is played inside a reveal.
    // Those whose model does not allow a pick are passed over, so a null result can mean no picker
    // or one that is not ready, and callers simply poll.
    std::vector<chifoumi::ChifoumiPicker*> pickers;
    if (root) collect(root, pickers);
    for (auto* p : pickers)
      if (p->model().canPick())
        for (auto* b : p->handButtons())
          if (b->hand() == hand) return b;
    return nullptr;
  }
  template <class T>
  static T* in(Gtk::Widget* root) {
    if (!root) return nullptr;
    // The content of a live slot can itself be the widget wanted, so the root is tried before what
    // lies under it.
    if (auto* t = dynamic_cast<T*>(root)) return t;
    return find<T>(root);
  }
  // Picks `hand` with a real click once the picker under `root()` offers it.
  void pick(testing::RealInput& in, const std::function<Gtk::Widget*()>& root, Hand hand) {
    ASSERT_TRUE(until([&] { return handButton(root(), hand) != nullptr; })) << games::handName(hand);
    // The button is looked up again at click time, through root() rather than a stored widget,
    // because the content of the show can change between the wait and the click.
    in.click([&] { return handButton(root(), hand); });
  }

  testing::TempDir dir;
  // Declared after dir, so it is destroyed before the folder holding its data.
  std::unique_ptr<Vault> vault;
  // Not owned: the sessions belong to the base's services, which its TearDown clears.
  MatrixService* alice = nullptr;
  MatrixService* bob = nullptr;
  std::string room;
  games::MemoryGamePrefs bobPrefs;
  // Built from bobPrefs, which must stay declared above it.
  games::LiveShow bobShow{bobPrefs};
  Gtk::Box* bobPage = nullptr;
  std::unique_ptr<kit::WindowLayers> bobLayers;
  std::unique_ptr<LiveLayer> bobLive;
  std::unique_ptr<Gtk::Window> bobWindow;
  std::unique_ptr<testing::RealInput> bobInput;
  // Filled by the chifoumi test alone; they stay null in the wheel test.
  std::unique_ptr<games::ChifoumiAutoReveal> aliceReveal, bobReveal;
};

TEST_F(GamesFlow, AOneShotWheelIsCreatedSpunAndWatchedAlikeByBoth) {
  // The creation screen, as the conversation's attach sheet opens it.
  (void)nav().push(std::make_unique<wheel::WheelCreateScreen>(alice->client(), room));
  // Null once the page has left the top of the navigator, so it is used only up to the click on
  // send.
  auto create = [&] { return dynamic_cast<wheel::WheelCreateScreen*>(top()); };
  ASSERT_TRUE(until([&] { return create() && create()->questionField() && create()->questionField()->get_mapped(); }));
  input->fill(*create()->questionField(), "Qui fait la vaisselle ?");
  input->fill(*create()->optionFields()[0], "Alice");
  input->fill(*create()->optionFields()[1], "Bob");
  input->click([&]() -> Gtk::Widget* { return create()->addButton(); });
  // The third field exists only after the click has been handled, so index 2 must not be read
  // before this wait.
  ASSERT_TRUE(until([&] { return create()->optionFields().size() == 3; }));
  input->fill(*create()->optionFields()[2], "Personne");
  // The switch from the keyboard: Tab to it, then Space.
  for (int i = 0; i < 8 && !create()->respinSwitch()->has_focus(); ++i) input->key(GDK_KEY_Tab);
  // The loop gives up after 8 Tabs. Without this check the Space below could go to another
  // control, such as a button.
  ASSERT_TRUE(create()->respinSwitch()->has_focus());
  input->key(GDK_KEY_space);
  // The switch starts on, so one Space turns respin off. That is what makes the wheel one-shot:
  // the card then reads "un seul tirage" and loses its button after the first spin.
  ASSERT_TRUE(until([&] { return !create()->model().respin(); }, 5000));
  EXPECT_EQ(create()->preview()->options(), (std::vector<std::string>{"Alice", "Bob", "Personne"}));
  input->frame();
  {
    // On the scale of 0 to 255, a light page must be above 180 and a dark one below 90. A tone in
    // between, such as a theme change caught halfway, fails both checks.
    EXPECT_GT(pageTone(shoot(*window, "wheel-create-light")), 180);
    auto dial = shoot(*create()->preview(), "wheel-create-dial-light");
    EXPECT_GT(countNear(dial, kSlot0Blue), 50) << "segment 0 drawn";
    EXPECT_GT(countNear(dial, kPointerOrange), 20) << "the pointer drawn";
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  EXPECT_LT(pageTone(shoot(*window, "wheel-create-dark")), 90);
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  input->click([&]() -> Gtk::Widget* { return create()->sendButton(); });
  ASSERT_TRUE(until([&] { return chat() != nullptr; }));

  // Alice's card: the dial, one-shot, "Tourner" once the wheel reached the server.
  ASSERT_TRUE(until([&] {
    auto* c = aliceCard<wheel::WheelCard>();
    return c && c->spinButton() && c->spinButton()->get_sensitive();
  }));
  EXPECT_EQ(aliceCard<wheel::WheelCard>()->state().countText, "3 choix · un seul tirage");
  EXPECT_EQ(aliceCard<wheel::WheelCard>()->state().buttonLabel, "Tourner");
  // Read only after the button became sensitive, when the wheel is on the server, because Bob's
  // client looks the event up by this same id.
  const std::string wheelId = aliceCard<wheel::WheelCard>()->event().eventId();
  input->click([&]() -> Gtk::Widget* { return aliceCard<wheel::WheelCard>()->spinButton(); });

  // The spin plays over Alice's whole window.
  wheel::WheelShow* aliceSpin = nullptr;
  // The assignment inside the condition keeps the view found by the last poll, so the pointer is
  // set once the wait succeeds.
  ASSERT_TRUE(until([&] { return (aliceSpin = in<wheel::WheelShow>(aliceShown())) != nullptr; }, 15000))
      << "snack: " << nav().snackBar().currentText() << " busy " << aliceCard<wheel::WheelCard>()->busy() << " spins "
      << aliceCard<wheel::WheelCard>()->state().spins.size() << " id " << wheelId;
  // Asks for a wheel that has already turned but not stopped, so the picture below is taken in
  // mid-spin.
  ASSERT_TRUE(until([&] { return aliceSpin->angle() > 1.0 && !aliceSpin->done(); }, 10000));
  input->frame();
  {
    auto shot = shoot(*window, "wheel-spinning-light");
    EXPECT_GT(countNear(shot, kPointerOrange), 50) << "the pointer over the turning wheel";
    EXPECT_FALSE(aliceSpin->done());
  }
  ASSERT_TRUE(until([&] { return aliceSpin->done(); }, 20000));
  // Copied out of the view, because the record is compared with Bob's long after this show has
  // closed.
  const games::WheelSpin spun = aliceSpin->spin();
  const std::string winner = spun.winner();
  EXPECT_NE(aliceSpin->resultText().find(winner), std::string::npos) << aliceSpin->resultText();
  input->frame();
  {
    auto shot = shoot(*window, "wheel-result-light");
    EXPECT_GT(countNear(shot, kPointerOrange), 50);
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  shoot(*window, "wheel-result-dark");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
  input->click(aliceSpin->closeButton());
  ASSERT_TRUE(until([&] { return aliceShown() == nullptr; }));

  // Decided: no button, the verdict.
  ASSERT_TRUE(until([&] {
    auto* c = aliceCard<wheel::WheelCard>();
    return c && c->state().line == wheel::WheelCardState::Line::verdict && !c->spinButton();
  }));
  const std::string verdict = "Verdict : " + winner;
  EXPECT_EQ(aliceCard<wheel::WheelCard>()->state().lineText, verdict);
  input->frame();
  shoot(*aliceCard<wheel::WheelCard>(), "wheel-card-light");

  // Bob's card: the spin is hidden behind the link until he watched it.
  const auto found = onBob(wheelId);
  ASSERT_TRUE(found);
  const matrix::Event wheelOnBob = *found;
  auto& bobCard = addBobCard<wheel::WheelCard>(wheelOnBob, *games::Wheel::fromEvent(wheelOnBob),
                                               &bob->client().room(room)->timeline(), bobShow);
  // Alice has already watched this spin in the same process. Bob still gets the link because his
  // card asks bobShow, where nothing has been watched yet.
  ASSERT_TRUE(until([&] { return bobCard.state().line == wheel::WheelCardState::Line::link; }));
  EXPECT_EQ(bobCard.state().lineText, "▶ La roue a tourné : clique pour voir");
  EXPECT_EQ(bobCard.spinButton(), nullptr);
  // Relies on the wait above: a card in the link form has a spin behind it, so latestEvent is
  // there to read.
  const matrix::Event spinOnBob = *bobCard.state().latestEvent;
  auto& bobSpinCard = addBobCard<wheel::WheelSpinCard>(spinOnBob, *games::WheelSpin::fromEvent(spinOnBob), bobShow);
  EXPECT_EQ(bobSpinCard.text(), "🎡 Un PelsotWheel a été lancé.\n▶ Clique pour voir");
  bobInput->click([&]() -> Gtk::Widget* { return bobCard.lineTap(); });
  wheel::WheelShow* bobSpin = nullptr;
  ASSERT_TRUE(until([&] { return (bobSpin = in<wheel::WheelShow>(bobShown())) != nullptr; }));
  ASSERT_TRUE(until([&] { return bobSpin->done(); }, 20000));
  // The same record, the same landing, the same winner.
  EXPECT_EQ(bobSpin->spin().result, spun.result);
  EXPECT_NEAR(bobSpin->angle(), bobSpin->motion().finalAngle(), 1e-9);
  // The right-hand side is worked out afresh from the record Alice's view held. Equal angles show
  // that the landing follows from the shared record and not from the device that plays it.
  EXPECT_DOUBLE_EQ(bobSpin->motion().finalAngle(), wheel::WheelMotion(spun).finalAngle());
  EXPECT_NE(bobSpin->resultText().find(winner), std::string::npos);
  bobInput->click(bobSpin->closeButton());
  ASSERT_TRUE(until([&] { return bobShown() == nullptr; }));
  ASSERT_TRUE(until([&] { return bobCard.state().line == wheel::WheelCardState::Line::verdict; }));
  EXPECT_EQ(bobCard.state().lineText, verdict);
  // This card was never clicked. It opens up as well because both of Bob's cards follow the same
  // show, which now knows the spin as watched.
  EXPECT_EQ(bobSpinCard.text(), "🎡 Qui fait la vaisselle ?\nLa roue a désigné : " + winner + "\n▶ Revoir le lancer");
  bobInput->frame();
  shoot(*bobPage, "wheel-cards-bob-light");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  shoot(*bobPage, "wheel-cards-bob-dark");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
}

// The reveal view of a duel under `root` (the newest one: a rematch's reveal sits inside the
// view of the duel before it).
chifoumi::ChifoumiRevealView* revealOf(Gtk::Widget* root, bool rematch) {
  std::vector<chifoumi::ChifoumiRevealView*> views;
  if (!root) return nullptr;
  // The root may be the reveal itself. Should collect() return it a second time, nothing changes,
  // since the first match wins.
  if (auto* v = dynamic_cast<chifoumi::ChifoumiRevealView*>(root)) views.push_back(v);
  collect(root, views);
  // The choice rests on rematchOf alone. With both duels in one tree, false gives the first duel's
  // view and true the rematch's; a second rematch could not be told from the first.
  for (auto* v : views)
    if (v->model().challenge().rematchOf.has_value() == rematch) return v;
  return nullptr;
}

// The roles are swapped between the rounds. First Alice launches with pierre and Bob wins with
// plume; then Bob launches with ciseaux and Alice wins with pierre. Each result is checked on both
// sides, so a mix-up of launcher and opponent would show.
TEST_F(GamesFlow, AChifoumiDuelAndItsRematchEndAlikeForBoth) {
  // Each device opens the seal of its own challenges once answered (the start-up does this).
  aliceReveal = std::make_unique<games::ChifoumiAutoReveal>(alice->client(), games::ChifoumiSeals::instance());
  // Bob needs one too, because he is the challenger in the rematch and the seal to open is then
  // his.
  bobReveal = std::make_unique<games::ChifoumiAutoReveal>(bob->client(), games::ChifoumiSeals::instance());
  const std::string bobId = bob->client().userId();

  // Alice challenges Bob: the picker, as the attach sheet puts it on the live show.
  games::LiveShow::instance().show(std::make_shared<chifoumi::ChifoumiPickItem>(alice->client(), room, bobId));
  ASSERT_TRUE(until([&] { return handButton(aliceShown(), Hand::pierre) != nullptr; }));
  input->frame();
  {
    auto shot = shoot(*window, "chifoumi-picker-light");
    Rgb8 corner = pixelOf(shot, 4, 4);
    // A sum under 120 is an average under 40 per channel. The light theme is on, so a corner of
    // the page showing through would be far brighter.
    EXPECT_LT(corner.r + corner.g + corner.b, 120) << "the dark stage covers the window";
    EXPECT_EQ(in<chifoumi::ChifoumiPicker>(aliceShown())->handButtons().size(), 3u);
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  shoot(*window, "chifoumi-picker-dark");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
  ASSERT_NO_FATAL_FAILURE(pick(*input, [&] { return aliceShown(); }, Hand::pierre));
  ASSERT_TRUE(until([&] { return aliceShown() == nullptr; }));
  ASSERT_TRUE(until([&] {
    auto* c = aliceCard<chifoumi::ChifoumiCard>();
    return c && c->text() == "Tu as défié Bob. Son coup se fait attendre…";
  }));

  // Bob answers from his card: "Jouer" opens the picker at once.
  const matrix::Event* challengeOnBob = nullptr;
  ASSERT_TRUE(until([&] {
    challengeOnBob = bob->client().room(room)->timeline().newest(
        [](const matrix::Event& e) { return games::ChifoumiChallenge::fromEvent(e).has_value(); });
    return challengeOnBob && challengeOnBob->status() != matrix::SendStatus::Sending;
  }));
  // Copied because the pointer leads into Bob's timeline, which later events alter, while the id
  // is still needed for the rematch.
  const matrix::Event challengeEvent = *challengeOnBob;
  auto& bobCard = addBobCard<chifoumi::ChifoumiCard>(challengeEvent, *games::ChifoumiChallenge::fromEvent(challengeEvent),
                                                     &bob->client().room(room)->timeline(), bobShow);
  EXPECT_EQ(bobCard.text(), "Alice te défie au chifoumi !");
  ASSERT_NE(bobCard.playButton(), nullptr);
  bobInput->click(*bobCard.playButton());
  ASSERT_NO_FATAL_FAILURE(pick(*bobInput, [&] { return bobShown(); }, Hand::plume));

  // Bob's reveal waits for Alice's device to open her seal, shakes the hidden hands, then shows
  // the duel.
  ASSERT_TRUE(until([&] {
    auto* v = revealOf(bobShown(), false);
    // Catches the stage in between: the model already has both hands, but the view has not shown
    // them yet.
    return v && v->model().duel() && !v->model().revealed();
  }));
  ASSERT_TRUE(until([&] {
    auto* v = revealOf(bobShown(), false);
    return v && v->headline() == "Tu gagnes ! 🎉";
  }));
  auto* bobView = revealOf(bobShown(), false);
  EXPECT_EQ(bobView->line(), games::handHow(Hand::plume));
  ASSERT_TRUE(until([&] { return bobView->tada(); }));
  ASSERT_NE(bobView->rematchButton(), nullptr);
  bobInput->frame();
  shoot(*bobWindow, "chifoumi-reveal-win-light");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  shoot(*bobWindow, "chifoumi-reveal-win-dark");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  // Alice's card of Bob's play stays closed until she watched the duel; a click plays it.
  ASSERT_TRUE(until([&] {
    // The duel is present only when both hands are known to Alice's client; before that a click
    // would have no result to play.
    auto* c = aliceCard<chifoumi::ChifoumiDuelCard>();
    return c && c->state().duel.has_value();
  }));
  EXPECT_EQ(aliceCard<chifoumi::ChifoumiDuelCard>()->text(), "Bob a joué ! 🎯\n▶ Découvrir le chifoumi");
  input->click([&]() -> Gtk::Widget* { return aliceCard<chifoumi::ChifoumiDuelCard>(); });
  ASSERT_TRUE(until([&] {
    auto* v = revealOf(aliceShown(), false);
    return v && v->headline() == "Perdu… 🪶";
  }));
  auto* aliceView = revealOf(aliceShown(), false);
  // The same duel on both sides; the loser hears no fanfare.
  ASSERT_TRUE(aliceView->model().duel() && bobView->model().duel());
  EXPECT_EQ(aliceView->model().duel()->launcherHand, Hand::pierre);
  EXPECT_EQ(bobView->model().duel()->launcherHand, Hand::pierre);
  EXPECT_EQ(aliceView->model().duel()->opponentHand, bobView->model().duel()->opponentHand);
  EXPECT_EQ(aliceView->model().duel()->winner(), std::optional<std::string>(bobId));
  EXPECT_EQ(aliceView->line(), bobView->line());
  // The rematch button marks the end of the reveal. Checking tada() any earlier would pass merely
  // because the view had not got that far.
  ASSERT_TRUE(until([&] { return aliceView->rematchButton() != nullptr; }));
  EXPECT_FALSE(aliceView->tada());

  // The rematch race: Bob clicks first and picks; Alice's reveal turns into the waiting screen.
  bobInput->click([&]() -> Gtk::Widget* { return revealOf(bobShown(), false)->rematchButton(); });
  ASSERT_TRUE(until([&] {
    auto* v = revealOf(aliceShown(), false);
    // The texts that follow appear only on a timeout. They tell which side missed the request: -1
    // or "?" means that the view was not there, "-" that it knew of no sender.
    return v && v->model().screen() == chifoumi::RevealModel::Screen::waitingRematch;
  }, 15000)) << "Bob asked " << (revealOf(bobShown(), false) ? revealOf(bobShown(), false)->model().rematchAsked() : -1)
             << " Bob sender " << (revealOf(bobShown(), false) ? revealOf(bobShown(), false)->model().rematchSender().value_or("-") : "?")
             << " Alice sender " << (revealOf(aliceShown(), false) ? revealOf(aliceShown(), false)->model().rematchSender().value_or("-") : "?");
  EXPECT_NE(testing::findLabel(aliceShown(), "Bob veut sa revanche !"), nullptr);
  input->frame();
  shoot(*window, "chifoumi-rematch-waiting-light");
  ASSERT_NO_FATAL_FAILURE(pick(*bobInput, [&] { return bobShown(); }, Hand::ciseaux));
  // Bob is the challenger now, so his show closes after the pick, as Alice's did after her first
  // challenge.
  ASSERT_TRUE(until([&] { return bobShown() == nullptr; }));

  // Alice answers the rematch challenge from the same view, then sees Bob's hand revealed.
  ASSERT_NO_FATAL_FAILURE(pick(*input, [&] { return aliceShown(); }, Hand::pierre));
  ASSERT_TRUE(until([&] {
    auto* v = revealOf(aliceShown(), true);
    return v && v->headline() == "Tu gagnes ! 🎉";
  }));
  auto* aliceRematch = revealOf(aliceShown(), true);
  EXPECT_EQ(aliceRematch->model().duel()->launcherHand, Hand::ciseaux);
  EXPECT_EQ(aliceRematch->model().duel()->opponentHand, Hand::pierre);
  // Ties the new challenge to the event of the first one, not merely to some earlier duel.
  EXPECT_EQ(aliceRematch->model().challenge().rematchOf, std::optional<std::string>(challengeEvent.eventId()));
  input->frame();
  shoot(*window, "chifoumi-reveal-rematch-light");

  // Bob watches the rematch from the card of Alice's play: the same duel, lost.
  const matrix::Event* playOnBob = nullptr;
  ASSERT_TRUE(until([&] {
    playOnBob = bob->client().room(room)->timeline().newest([&](const matrix::Event& e) {
      auto p = games::ChifoumiPlay::fromEvent(e);
      // Matching on the challenge id leaves out Bob's own play from the first duel, which is in
      // the same timeline.
      return p && p->challengeEventId == aliceRematch->model().challenge().eventId;
    });
    return playOnBob != nullptr;
  }));
  const matrix::Event rematchPlay = *playOnBob;
  auto& bobDuelCard = addBobCard<chifoumi::ChifoumiDuelCard>(rematchPlay, *games::ChifoumiPlay::fromEvent(rematchPlay), bobShow);
  ASSERT_TRUE(until([&] { return bobDuelCard.state().duel.has_value(); }));
  EXPECT_EQ(bobDuelCard.text(), "Alice a joué ! 🎯\n▶ Découvrir le chifoumi");
  bobInput->click(bobDuelCard);
  ASSERT_TRUE(until([&] {
    auto* v = revealOf(bobShown(), true);
    return v && v->headline() == "Perdu… 🪶";
  }));
  auto* bobRematch = revealOf(bobShown(), true);
  EXPECT_EQ(bobRematch->model().duel()->launcherHand, aliceRematch->model().duel()->launcherHand);
  EXPECT_EQ(bobRematch->model().duel()->opponentHand, aliceRematch->model().duel()->opponentHand);
  EXPECT_EQ(bobRematch->line(), aliceRematch->line());
  bobInput->click([&]() -> Gtk::Widget* { return revealOf(bobShown(), true)->closeButton(); });
  ASSERT_TRUE(until([&] { return bobShown() == nullptr; }));
  ASSERT_TRUE(until([&] { return bobDuelCard.state().form == chifoumi::DuelCardState::Form::open; }));
  EXPECT_EQ(bobDuelCard.text(), "Bob contre Alice\nAlice gagne !\n▶ Revoir le duel");
  bobInput->frame();
  shoot(*bobPage, "chifoumi-cards-bob-light");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  shoot(*bobPage, "chifoumi-cards-bob-dark");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  // Alice's conversation tells both duels played.
  input->click([&]() -> Gtk::Widget* { return revealOf(aliceShown(), true)->closeButton(); });
  // Closing from the rematch's view empties the whole show, including the first duel's view around
  // it.
  ASSERT_TRUE(until([&] { return aliceShown() == nullptr; }));
  ASSERT_TRUE(until([&] {
    std::vector<chifoumi::ChifoumiCard*> cards;
    collect(chat(), cards);
    int played = 0;
    // Each answered challenge adds 1. The conversation holds Alice's challenge and Bob's rematch,
    // so the sum must come to exactly 2.
    for (auto* c : cards) played += c->state().answered;
    return played == 2;
  }));
  input->frame();
  shoot(*window, "chifoumi-cards-light");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  EXPECT_LT(pageTone(shoot(*window, "chifoumi-cards-dark")), 90);
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
}

}  // namespace
}  // namespace brelo
