// The header's subtitle and buttons and the sealed-keys banner's text, from rooms built event by
// event.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "l10n/langue.h"
#include "matrix/room.h"
#include "screens/chat/chat_header_model.h"

namespace brelo {
namespace {

using matrix::testing::member;
using matrix::testing::rawState;
// Checks the three pure parts of the chat header: the subtitle, the list of buttons and the
// sealed-keys banner. Subtitle cases go through a real matrix::Room that roomWith() fills with
// parsed state events, while the button cases skip the room and pass a HeaderFacts directly. The
// expected texts are French, which the fixture sets before each test.
const std::string kMe = "@moi:s";

// Each raw event must be well formed, because the parse result is dereferenced at once. The direct
// partner is Ana whatever members are passed in, so a direct case needs her among them for her
// name to show.
matrix::Room roomWith(std::vector<nlohmann::json> state, bool encrypted, bool direct) {
  matrix::Room room("!r:s", kMe);
  room.setMembership(matrix::Membership::Join);
  for (auto& raw : state) room.setState(*matrix::Event::parse(raw, "!r:s"));
  if (encrypted)
    room.setState(*matrix::Event::parse(
        rawState("$enc", "m.room.encryption", "", kMe, {{"algorithm", "m.megolm.v1.aes-sha2"}}), "!r:s"));
  if (direct) room.setDirectPartner("@ana:s");
  return room;
}

class ChatHeaderModel : public ::testing::Test {
 protected:
  void SetUp() override { Langue::current().set("fr"); }
};

TEST_F(ChatHeaderModel, TheSubtitleIsTheFirstThatApplies) {
  // Four member events but three joined members: Cy has left, which is why the group cases expect
  // "3 membres".
  std::vector<nlohmann::json> three = {member("$1", kMe, "join", "Moi"), member("$2", "@ana:s", "join", "Ana"),
                                       member("$3", "@bob:s", "join", "Bob"), member("$4", "@cy:s", "leave", "Cy")};
  struct Case {
    const char* name;
    bool encrypted, direct, nest;
    std::vector<std::string> typing;
    std::string presence;
    HeaderSubtitle want;
  };
  // The rows fix the precedence: someone else typing beats both presence and the member count, the
  // notes text beats the count, and presence beats the line about sealing. The flag after each
  // text is true for an encrypted room, except while someone else is typing.
  const Case cases[] = {
      {"two typing, me left out", true, false, false, {"@ana:s", kMe, "@bob:s"}, "",
       {"Ana, Bob griffonne une missive…", false}},
      {"only me typing", false, false, false, {kMe}, "", {"3 membres sur ce perchoir", false}},
      {"a group, encrypted", true, false, false, {}, "", {"3 membres sur ce perchoir", true}},
      {"my notes", true, false, true, {}, "", {"Tes notes, rien que pour toi", true}},
      {"a direct chat with presence", true, true, false, {}, "En ligne", {"En ligne", true}},
      {"a direct chat without presence, encrypted", true, true, false, {}, "",
       {"Missives scellées de bout en bout", true}},
      {"a direct chat in clear", false, true, false, {}, "", {"Missives non scellées", false}},
      {"a direct chat, the partner typing", true, true, false, {"@ana:s"}, "En ligne",
       {"Ana griffonne une missive…", false}},
  };
  for (const auto& c : cases) {
    // A new room for each case keeps the typing list of one row from reaching the next.
    auto room = roomWith(three, c.encrypted, c.direct);
    room.setTyping(c.typing);
    EXPECT_EQ(headerSubtitle(room, kMe, c.nest, c.presence), c.want) << c.name;
  }
  // The server's summary counts when it has one.
  auto room = roomWith(three, false, false);
  // The member events still say three joined, so the 12 in the text can only come from this count.
  room.setJoinedCount(12);
  EXPECT_EQ(headerSubtitle(room, kMe, false, "").text, "12 membres sur ce perchoir");
}

TEST_F(ChatHeaderModel, TheButtonsFollowTheRoom) {
  using B = HeaderButton;
  struct Case {
    const char* name;
    HeaderFacts facts;
    std::vector<B> want;
  };
  // The facts are filled by position, so moving a field of HeaderFacts silently changes what each
  // row means. Going by the case names, the order is: in a call, direct, still in the room, claims
  // desk, notes, member count. Being in a call removes the call buttons but not SendJournal, and
  // the claims desk gets no GroupCall even with 40 members.
  const Case cases[] = {
      {"a direct chat", {false, true, true, false, false, 2}, {B::VoiceCall, B::VideoCall, B::Search}},
      {"a direct chat left", {false, true, false, false, false, 1}, {B::Search}},
      {"embedded in a call", {true, true, true, false, false, 2}, {B::Search}},
      {"a group", {false, false, true, false, false, 3}, {B::GroupCall, B::Search}},
      {"a group of one", {false, false, true, false, false, 1}, {B::Search}},
      {"my notes", {false, false, true, false, true, 2}, {B::Search}},
      {"the claims desk", {false, false, true, true, false, 40}, {B::SendJournal, B::Search}},
      {"the claims desk in a call", {true, false, true, true, false, 40}, {B::SendJournal, B::Search}},
  };
  for (const auto& c : cases) EXPECT_EQ(headerButtons(c.facts), c.want) << c.name;
  EXPECT_EQ(headerButtonTooltip(B::Search), "Fouiller les missives");
  EXPECT_EQ(headerButtonTooltip(B::GroupCall), "Appeler le groupe");
}

TEST_F(ChatHeaderModel, TheSealedBannerSaysOneOrMany) {
  // One and many are two separate sentences, not one with a number put in: the possessives, verbs
  // and pronouns change too.
  EXPECT_EQ(sealedBannerText(1),
            "1 missive scellée : sa clé n’est pas arrivée sur cet appareil. Ouvre Brelo sur l’appareil qui l’a "
            "envoyée, puis redemande-la.");
  EXPECT_EQ(sealedBannerText(3),
            "3 missives scellées : leurs clés ne sont pas arrivées sur cet appareil. Ouvre Brelo sur l’appareil qui "
            "les a envoyées, puis redemande-les.");
  Langue::current().set("en");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sealedBannerText(3).rfind("3 sealed missives: ", 0), 0u);
  // SetUp already resets the language within this fixture; this line is for tests outside it.
  Langue::current().set("fr");
}

}  // namespace
}  // namespace brelo
