// The call on screen under a display, with the call layer's ports recorded (no server, no media):
// an incoming call answered with a click, muted, shrunk to the thumbnail and back, hung up and
// taken off the screen; the message line over the call, gone when clicked.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "../../matrix/voip/call_fakes.h"
#include "../login_ui.h"
#include "kit/main_loop.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "screens/calls/call_line.h"
#include "screens/calls/call_overlay.h"
#include "../theme_colours.h"
#include "theme/pelsot_theme.h"

namespace brelo {
namespace {

using namespace brelo::test::calls;
using testing::RealInput;

// A widget can be marked visible inside a hidden parent, so both the mapping and the visibility up
// the tree are required.
bool shown(Gtk::Widget& w) { return w.get_mapped() && w.is_visible(); }

// Drives the real call service and overlay from both ends: ring() feeds events in as if received,
// the fake signalling records what is sent, and the fake factory's peers let a test raise media
// events by hand. After such an event the pending main loop work must run, and a frame be drawn,
// before the screen is read.
class CallScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initDisplay();
    Langue::current().set("fr");
    auto s = std::make_unique<FakeSignalling>();
    auto f = std::make_unique<FakeFactory>();
    // The plain pointers are taken before init moves the fakes into the service, which owns them
    // from then on.
    signalling = s.get();
    factory = f.get();
    service.init(std::move(s), std::move(f), nullptr);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(800, 600);
    layers = std::make_unique<kit::WindowLayers>(std::make_unique<Gtk::Label>("page"));
    layers->attachTo(*window);
    // Needs the call slot of the layers and the service, so it is built after both.
    overlay = std::make_unique<calls::CallOverlay>(layers->callSlot(), service);
    window->show_all();
    input = std::make_unique<RealInput>(*window);
    input->frame();
  }
  void TearDown() override {
    // Taken down in the reverse order of building: the overlay uses the slot of the layers, and
    // the layers are attached to the window.
    overlay.reset();
    layers.reset();
    window.reset();
  }

  // Delivers an invite from kFriend addressed to kMe, lets the main loop run so that the overlay
  // can react, then looks the session up by its call id. It goes straight to the call layer, with
  // no server involved.
  CallService::Session ring(const std::string& callId) {
    service.callLayer()->handleEvent(
        callEvent(kRoom, kFriend, "m.call.invite", inviteContent(callId, "THEIRS", {"offer", kOffer}, 90000, kMe)));
    kit::runPending();
    return service.callLayer()->session(kRoom, callId);
  }
  // Valid only while a call is on screen: overlay->screen() is null once the call has been taken
  // off.
  calls::CallScreen& screen() { return *overlay->screen(); }

  // Declared first, so destroyed last, after the members that refer to it.
  CallService service;
  FakeSignalling* signalling = nullptr;
  FakeFactory* factory = nullptr;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<kit::WindowLayers> layers;
  std::unique_ptr<calls::CallOverlay> overlay;
  std::unique_ptr<RealInput> input;
};

TEST_F(CallScreenTest, AnIncomingCallIsAnsweredMutedShrunkAndHungUp) {
  auto session = ring("c1");
  ASSERT_TRUE(session);
  ASSERT_TRUE(overlay->screen());
  input->frame();
  EXPECT_EQ(screen().statusLabel().get_text(), "Appel entrant…");
  EXPECT_EQ(screen().nameLabel().get_text(), kFriend);
  EXPECT_TRUE(shown(screen().incomingRow()));
  EXPECT_FALSE(shown(screen().inCallRow()));
  EXPECT_EQ(screen().get_allocated_width(), window->get_allocated_width());  // fills the window

  input->click(screen().answerButton());
  // The answer leaves asynchronously after the click, so the test waits for it to be recorded
  // before reading the next state.
  ASSERT_TRUE(kit::runUntil([&] { return !signalling->ofType("m.call.answer").empty(); }));
  input->frame();
  EXPECT_EQ(screen().statusLabel().get_text(), "Connexion…");
  EXPECT_TRUE(shown(screen().inCallRow()));
  // Stands in for the media connection coming up. The answered call is the first one here, so its
  // peer is at index 0.
  factory->made.at(0)->events.connectionState(rtc::ConnectionState::Connected);
  kit::runPending();
  input->frame();
  // The clock replaces the connecting text as soon as the peer is connected, starting from zero.
  EXPECT_EQ(screen().statusLabel().get_text(), "00:00");

  // The microphone button mutes at the source and says so.
  Gtk::Button* mic = screen().button(calls::CallButtonId::Microphone);
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->get_tooltip_text(), "Micro");
  input->click(*mic);
  ASSERT_TRUE(kit::runUntil([&] { return session->microphoneMuted(); }));
  EXPECT_TRUE(factory->made.at(0)->mic);
  input->frame();
  // The button is looked up again by its id, so the check does not rely on the earlier pointer
  // still being the one in the row.
  EXPECT_EQ(screen().button(calls::CallButtonId::Microphone)->get_tooltip_text(), "Micro coupé");

  // Shrunk: the thumbnail at the top right, 12 px from the edge and 72 px down; a click brings it back.
  input->click(screen().minimizeButton());
  ASSERT_TRUE(kit::runUntil([&] { return service.minimized.value(); }));
  input->frame();
  input->frame();
  int x = -1, y = -1;
  // Gives the thumbnail's top left corner in window coordinates, which is what the two margins are
  // measured from.
  ASSERT_TRUE(screen().translate_coordinates(*window, 0, 0, x, y));
  EXPECT_EQ(screen().get_allocated_width(), 116);
  EXPECT_EQ(screen().get_allocated_height(), 168);
  // Uses the width actually allocated, since the window may not get the 800 px asked for; at 800
  // the corner would be at 672.
  EXPECT_EQ(x, window->get_allocated_width() - 116 - 12);
  EXPECT_EQ(y, 72);
  input->click(screen().thumbnail());
  ASSERT_TRUE(kit::runUntil([&] { return !service.minimized.value(); }));

  input->click(*screen().button(calls::CallButtonId::HangUp));
  ASSERT_TRUE(kit::runUntil([&] { return session->ended(); }));
  EXPECT_EQ(signalling->ofType("m.call.hangup").size(), 1u);
  input->frame();
  EXPECT_EQ(screen().statusLabel().get_text(), "Appel terminé");
  // The buttons stay on the ended call, but the microphone no longer responds.
  EXPECT_FALSE(screen().button(calls::CallButtonId::Microphone)->get_sensitive());
  // Taken off the screen a moment later.
  ASSERT_TRUE(kit::runUntil([&] { return overlay->screen() == nullptr; }, 5000));
  EXPECT_TRUE(layers->callSlot().empty());
}

TEST_F(CallScreenTest, DecliningRejectsTheCall) {
  auto session = ring("c2");
  input->click(screen().declineButton());
  ASSERT_TRUE(kit::runUntil([&] { return session->ended(); }));
  // Refusing a call that was never answered sends a reject, where ending an answered one sends a
  // hangup.
  EXPECT_EQ(signalling->ofType("m.call.reject").size(), 1u);
}

TEST_F(CallScreenTest, TheMessageLineShowsAboveTheCallUntilClicked) {
  ring("c3");
  service.say("Un appel est déjà en cours");
  input->frame();
  ASSERT_NE(overlay->messageLabel(), nullptr);
  EXPECT_EQ(overlay->messageLabel()->get_text(), "Un appel est déjà en cours");
  EXPECT_TRUE(shown(*overlay->messageCard()));
  input->click(*overlay->messageCard());
  // The click clears the message in the service, and the card goes with it: the overlay shows what
  // the service holds.
  ASSERT_TRUE(kit::runUntil([&] { return !service.message.value(); }));
  EXPECT_EQ(overlay->messageCard(), nullptr);
}

// The call line of the timeline: the label, the duration and the time; a call missed here in the
// error style; the call-back button of a direct chat places a call of the record's kind.
TEST_F(CallScreenTest, CallLinesSayWhatHappenedAndCallBack) {
  const std::int64_t t0 = 1'700'000'000'000;
  // Builds a parsed event with the given sender and time. The id joins the type and the timestamp,
  // which is enough to tell apart the events of one record.
  auto event = [](const std::string& type, const std::string& sender, std::int64_t ts, nlohmann::json content) {
    return *matrix::Event::parse({{"type", type}, {"sender", sender}, {"event_id", "$" + type + std::to_string(ts)},
                                  {"origin_server_ts", ts}, {"room_id", kRoom}, {"content", content}},
                                 kRoom);
  };
  CallRecord answered("a", kRoom);
  answered.apply(event("m.call.invite", kMe, t0, {{"call_id", "a"}, {"offer", {{"type", "offer"}, {"sdp", "m=video"}}}}));
  answered.apply(event("m.call.answer", kFriend, t0 + 1000, {{"call_id", "a"}}));
  // The duration runs from the answer, not the invite: 188000 - 1000 is 187000 ms, hence "3 min 7
  // s".
  answered.apply(event("m.call.hangup", kFriend, t0 + 188000, {{"call_id", "a"}}));
  // An optional tells "not clicked yet" from a call back without video, which a plain false could
  // not.
  std::optional<bool> calledBack;
  calls::CallLine line(answered, kMe, [&](bool video) { calledBack = video; });
  // Only the beginning is compared, because the time of day that follows depends on the local time
  // zone.
  EXPECT_EQ(line.text().get_text().rfind("Appel vidéo émis · 3 min 7 s · ", 0), 0u) << line.text().get_text();
  EXPECT_FALSE(line.missed());
  ASSERT_NE(line.callBackButton(), nullptr);
  EXPECT_EQ(line.callBackButton()->get_tooltip_text(), "Rappeler en vidéo");
  // The click needs the line in a shown window. The window is declared after the line, so it is
  // destroyed first and never outlives its child.
  Gtk::Window host;
  host.add(line);
  host.show_all();
  RealInput hostInput(host);
  hostInput.click(*line.callBackButton());
  ASSERT_TRUE(kit::runUntil([&] { return calledBack.has_value(); }));
  EXPECT_TRUE(*calledBack);

  // The friend's invite ends after two seconds with no answer, which makes it missed for kMe. It
  // carries no offer, and the label then speaks of an audio call.
  CallRecord missed("b", kRoom);
  missed.apply(event("m.call.invite", kFriend, t0, {{"call_id", "b"}}));
  missed.apply(event("m.call.hangup", kFriend, t0 + 2000, {{"call_id", "b"}}));
  // With an empty callback the line has nothing to call, so it offers no button.
  calls::CallLine missedLine(missed, kMe, {});
  EXPECT_TRUE(missedLine.missed());
  EXPECT_EQ(missedLine.callBackButton(), nullptr);
  EXPECT_EQ(missedLine.text().get_text().rfind("Appel audio manqué · ", 0), 0u);
}

// Review shots of an incoming video call and of a call with video, in both themes, each checked
// for what it draws: the green answer button and the caption; the other side's picture filling
// the window with the mirrored preview of ours in the corner.
TEST_F(CallScreenTest, ShotsOfAnIncomingCallAndOfAVideoCall) {
  // Makes a frame of one colour, three bytes per pixel and rows of w * 3 bytes with no padding.
  // The cast makes the size product run in size_t rather than int.
  auto solid = [](int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < pixels->size(); i += 3) {
      (*pixels)[i] = r;
      (*pixels)[i + 1] = g;
      (*pixels)[i + 2] = b;
    }
    return rtc::VideoFrame{w, h, w * 3, pixels};
  };
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const std::string theme = b == Brightness::light ? "clair" : "sombre";
    ActiveTheme::apply(b);
    // Does the work of ring() with a video offer. The theme is part of the call id, so the second
    // round looks up its own session and not the ended one of the first.
    auto session = [&] {
      service.callLayer()->handleEvent(callEvent(
          kRoom, kFriend, "m.call.invite", inviteContent("v" + theme, "THEIRS", {"offer", kVideoOffer}, 90000, kMe)));
      kit::runPending();
      return service.callLayer()->session(kRoom, "v" + theme);
    }();
    ASSERT_TRUE(session);
    input->frame();
    EXPECT_EQ(screen().statusLabel().get_text(), "Appel vidéo entrant…");
    {
      auto shot = testing::drawOverBlack(*window);
      int x = 0, y = 0;
      // The point (36, 36) is in the button's own coordinates and has to be translated, as the
      // shot covers the whole window.
      ASSERT_TRUE(screen().answerButton().translate_coordinates(*window, 36, 36, x, y));
      const Rgb answer = testing::pixelAt(shot, x, y);
      // Asks only that green clearly exceeds red, so the same check serves both themes.
      EXPECT_GT(answer.g, answer.r + 60) << "the answer button is green: " << testing::colourText(answer);
      testing::writeShot(*window, "shots/calls", "appel-entrant-" + theme);
    }

    input->click(screen().answerButton());
    // The peer exists only once the answer has been processed; waiting for it makes the
    // made.back() below refer to this call.
    ASSERT_TRUE(kit::runUntil([&] { return session->peerConnection() != nullptr; }));
    // The factory keeps the peers of earlier rounds, so the newest is the last and not the first.
    FakePeer* peer = factory->made.back();
    EXPECT_TRUE(peer->video);
    peer->events.connectionState(rtc::ConnectionState::Connected);
    peer->events.remoteTrack(rtc::MediaKind::Video);
    // The two pictures have different colours, so a single pixel tells which of them is drawn at a
    // given place.
    peer->events.remoteVideoFrame(solid(640, 480, 200, 40, 160));
    peer->events.localVideoFrame(solid(320, 240, 30, 180, 220));
    kit::runPending();
    input->frame();
    ASSERT_TRUE(shown(screen().remoteVideo()));
    ASSERT_TRUE(shown(screen().localPreview()));
    {
      auto shot = testing::drawOverBlack(*window);
      const Rgb middle = testing::pixelAt(shot, window->get_allocated_width() / 2, window->get_allocated_height() / 2);
      // The tolerance of 6 per channel leaves room for small differences from drawing and scaling
      // the frame.
      EXPECT_TRUE(testing::closeTo(middle, Rgb{200, 40, 160}, 6)) << testing::colourText(middle);
      int x = 0, y = 0;
      ASSERT_TRUE(screen().localPreview().translate_coordinates(*window, 50, 72, x, y));
      EXPECT_TRUE(testing::closeTo(testing::pixelAt(shot, x, y), Rgb{30, 180, 220}, 6));
      testing::writeShot(*window, "shots/calls", "appel-video-" + theme);
    }
    kit::runUntilDone(session->hangup("user_hangup"));
    // The ended call stays on screen for a moment. The next round must not start before it is
    // gone, or screen() could still return the old one.
    ASSERT_TRUE(kit::runUntil([&] { return overlay->screen() == nullptr; }, 5000));
  }
  // The theme is set through a static call and not on this window, so it is put back for the tests
  // that follow.
  ActiveTheme::apply(Brightness::light);
}

}  // namespace
}  // namespace brelo
