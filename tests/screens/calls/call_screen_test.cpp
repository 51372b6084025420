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
#include "screens/calls/call_overlay.h"

namespace brelo {
namespace {

using namespace brelo::test::calls;
using testing::RealInput;

bool shown(Gtk::Widget& w) { return w.get_mapped() && w.is_visible(); }

class CallScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initDisplay();
    Langue::current().set("fr");
    auto s = std::make_unique<FakeSignalling>();
    auto f = std::make_unique<FakeFactory>();
    signalling = s.get();
    factory = f.get();
    service.init(std::move(s), std::move(f), nullptr);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(800, 600);
    layers = std::make_unique<kit::WindowLayers>(std::make_unique<Gtk::Label>("page"));
    layers->attachTo(*window);
    overlay = std::make_unique<calls::CallOverlay>(layers->callSlot(), service);
    window->show_all();
    input = std::make_unique<RealInput>(*window);
    input->frame();
  }
  void TearDown() override {
    overlay.reset();
    layers.reset();
    window.reset();
  }

  CallService::Session ring(const std::string& callId) {
    service.callLayer()->handleEvent(
        callEvent(kRoom, kFriend, "m.call.invite", inviteContent(callId, "THEIRS", {"offer", kOffer}, 90000, kMe)));
    kit::runPending();
    return service.callLayer()->session(kRoom, callId);
  }
  calls::CallScreen& screen() { return *overlay->screen(); }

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
  ASSERT_TRUE(kit::runUntil([&] { return !signalling->ofType("m.call.answer").empty(); }));
  input->frame();
  EXPECT_EQ(screen().statusLabel().get_text(), "Connexion…");
  EXPECT_TRUE(shown(screen().inCallRow()));
  factory->made.at(0)->events.connectionState(rtc::ConnectionState::Connected);
  kit::runPending();
  input->frame();
  EXPECT_EQ(screen().statusLabel().get_text(), "00:00");

  // The microphone button mutes at the source and says so.
  Gtk::Button* mic = screen().button(calls::CallButtonId::Microphone);
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->get_tooltip_text(), "Micro");
  input->click(*mic);
  ASSERT_TRUE(kit::runUntil([&] { return session->microphoneMuted(); }));
  EXPECT_TRUE(factory->made.at(0)->mic);
  input->frame();
  EXPECT_EQ(screen().button(calls::CallButtonId::Microphone)->get_tooltip_text(), "Micro coupé");

  // Shrunk: the thumbnail at the top right, 12 px from the edge and 72 px down; a click brings it back.
  input->click(screen().minimizeButton());
  ASSERT_TRUE(kit::runUntil([&] { return service.minimized.value(); }));
  input->frame();
  input->frame();
  int x = -1, y = -1;
  ASSERT_TRUE(screen().translate_coordinates(*window, 0, 0, x, y));
  EXPECT_EQ(screen().get_allocated_width(), 116);
  EXPECT_EQ(screen().get_allocated_height(), 168);
  EXPECT_EQ(x, window->get_allocated_width() - 116 - 12);
  EXPECT_EQ(y, 72);
  input->click(screen().thumbnail());
  ASSERT_TRUE(kit::runUntil([&] { return !service.minimized.value(); }));

  input->click(*screen().button(calls::CallButtonId::HangUp));
  ASSERT_TRUE(kit::runUntil([&] { return session->ended(); }));
  EXPECT_EQ(signalling->ofType("m.call.hangup").size(), 1u);
  input->frame();
  EXPECT_EQ(screen().statusLabel().get_text(), "Appel terminé");
  EXPECT_FALSE(screen().button(calls::CallButtonId::Microphone)->get_sensitive());
  // Taken off the screen a moment later.
  ASSERT_TRUE(kit::runUntil([&] { return overlay->screen() == nullptr; }, 5000));
  EXPECT_TRUE(layers->callSlot().empty());
}

TEST_F(CallScreenTest, DecliningRejectsTheCall) {
  auto session = ring("c2");
  input->click(screen().declineButton());
  ASSERT_TRUE(kit::runUntil([&] { return session->ended(); }));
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
  ASSERT_TRUE(kit::runUntil([&] { return !service.message.value(); }));
  EXPECT_EQ(overlay->messageCard(), nullptr);
}

}  // namespace
}  // namespace brelo
