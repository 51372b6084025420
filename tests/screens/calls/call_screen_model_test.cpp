// What the call screen says and offers at each moment of a call.
#include <gtest/gtest.h>

#include "l10n/langue.h"
#include "screens/calls/call_screen_model.h"

using namespace brelo;
using namespace brelo::calls;
using matrix::voip::CallState;
using std::chrono::seconds;

TEST(CallScreenModel, ElapsedTime) {
  EXPECT_EQ(elapsedText(seconds(0)), "00:00");
  EXPECT_EQ(elapsedText(seconds(9)), "00:09");
  EXPECT_EQ(elapsedText(seconds(3599)), "59:59");
  EXPECT_EQ(elapsedText(seconds(3600)), "1:00:00");
  EXPECT_EQ(elapsedText(seconds(65 * 60 + 4)), "1:05:04");
  EXPECT_EQ(elapsedText(seconds(-5)), "00:00");
}

TEST(CallScreenModel, StatusTextOfEachState) {
  Langue::current().set("fr");
  struct Case {
    CallFacts facts;
    std::string text;
  };
  auto f = [](CallState s) {
    CallFacts facts;
    facts.state = s;
    facts.partnerName = "Zoé";
    return facts;
  };
  auto with = [](CallFacts facts, auto change) {
    change(facts);
    return facts;
  };
  const std::vector<Case> cases = {
      {f(CallState::Ringing), "Appel entrant…"},
      {with(f(CallState::Ringing), [](CallFacts& c) { c.video = true; }), "Appel vidéo entrant…"},
      {with(f(CallState::Ringing), [](CallFacts& c) { c.carried = true; }), "Connexion…"},
      {f(CallState::WaitLocalMedia), "On appelle Zoé…"},
      {f(CallState::InviteSent), "On appelle Zoé…"},
      {f(CallState::Connecting), "Connexion…"},
      {with(f(CallState::Connecting), [](CallFacts& c) { c.slow = true; }), "Réseau lent, on insiste…"},
      {f(CallState::Connected), "En ligne"},
      {with(f(CallState::Connected), [](CallFacts& c) { c.connectedFor = seconds(9); }), "00:09"},
      {f(CallState::Ended), "Appel terminé"},
      {with(f(CallState::Ended), [](CallFacts& c) { c.failed = true; }), "Connexion impossible : rappelle"},
      {with(f(CallState::Ending), [](CallFacts& c) { c.busy = true; c.failed = true; }), "Zoé est déjà en communication"},
  };
  for (const auto& c : cases) EXPECT_EQ(callStatusText(c.facts), c.text) << matrix::voip::toString(c.facts.state);
  EXPECT_TRUE(incomingRinging(f(CallState::Ringing)));
  EXPECT_FALSE(incomingRinging(with(f(CallState::Ringing), [](CallFacts& c) { c.carried = true; })));
}

TEST(CallScreenModel, InCallButtons) {
  Langue::current().set("fr");
  auto ids = [](const std::vector<CallButton>& buttons) {
    std::vector<CallButtonId> out;
    for (const auto& b : buttons) out.push_back(b.id);
    return out;
  };
  // An audio call offers the video upgrade and adding someone; a camera call its camera.
  using enum CallButtonId;
  EXPECT_EQ(ids(inCallButtons({})), (std::vector{Microphone, Devices, GoVideo, Add, Subtitles, Conversation, HangUp}));
  InCallFacts camera;
  camera.localCamera = true;
  camera.cameraMuted = true;
  camera.micMuted = true;
  auto buttons = inCallButtons(camera);
  EXPECT_EQ(ids(buttons), (std::vector{Microphone, Devices, Camera, Subtitles, Conversation, HangUp}));
  EXPECT_EQ(buttons[0].label, "Micro coupé");
  EXPECT_TRUE(buttons[0].highlighted);
  EXPECT_EQ(buttons[2].label, "Caméra coupée");
  EXPECT_EQ(buttons.back().size, 52);
  // While ending, only the conversation stays enabled.
  InCallFacts ending;
  ending.ending = true;
  for (const auto& b : inCallButtons(ending)) EXPECT_EQ(b.enabled, b.id == Conversation) << b.label;
}
