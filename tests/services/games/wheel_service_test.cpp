// Wheel and spin records: reading rules, bodies, drawn spins and the spins of a wheel.
#include <gtest/gtest.h>

#include <set>

#include "event_fixtures.h"
#include "matrix/timeline.h"
#include "services/games/wheel_service.h"

using namespace brelo::games;
using namespace brelo::games::testing;
using brelo::matrix::Event;
using nlohmann::json;

namespace {

// kWheelType is both the default message type and the key of the block; passing another msgtype
// gives a well-formed block under the wrong type.
Event wheelMessage(const std::string& id, json block, const std::string& msgtype = kWheelType) {
  return message(id, "@ana:brelo.test", 100, {{"msgtype", msgtype}, {"body", "roue"}, {kWheelType, block}});
}

// A valid spin that the tests copy and then damage one field at a time. Result 2 points at "Sushi"
// in the embedded wheel, and respin is false.
json goodSpinBlock() {
  return {{"wheel", {{"title", "Dîner"}, {"options", {"Pizza", "Crêpes", "Sushi"}}, {"respin", false}}},
          {"wheel_event_id", "$roue"},
          {"result", 2},
          {"turns", 7},
          {"offset", 0.1},
          {"duration_ms", 6800}};
}

// The block stays under kWheelType; only the message type sets a spin apart from a wheel. The
// default time of 200 places it after the wheel's 100.
Event spinMessage(const std::string& id, json block, std::int64_t ts = 200, const std::string& sender = "@bob:brelo.test") {
  return message(id, sender, ts, {{"msgtype", kWheelSpinType}, {"body", "spin"}, {kWheelType, block}});
}

}  // namespace

TEST(WheelTest, ReadingAWheel) {
  // The number and the null are dropped, not fatal, because two texts remain. The absent respin
  // reads as true.
  auto w = Wheel::fromEvent(wheelMessage("$w", {{"title", "Qui paie ?"}, {"options", {"A", 3, "B", nullptr}}}));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->options, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(w->title, "Qui paie ?");
  EXPECT_TRUE(w->respin);
  EXPECT_EQ(w->label(), "Qui paie ?");

  // A respin that is the text "false" is not a boolean, so it counts as absent and gives true; a
  // numeric title likewise falls back to the default label.
  auto respinText = Wheel::fromEvent(wheelMessage("$w", {{"options", {"A", "B"}}, {"respin", "false"}, {"title", 5}}));
  ASSERT_TRUE(respinText.has_value());
  EXPECT_TRUE(respinText->respin);
  EXPECT_EQ(respinText->label(), "PelsotWheel");
  auto oneShot = Wheel::fromEvent(wheelMessage("$w", {{"options", {"A", "B"}}, {"respin", false}}));
  ASSERT_TRUE(oneShot.has_value());
  EXPECT_FALSE(oneShot->respin);

  // Neither 500 options nor texts of 300 characters are grounds for refusal.
  std::vector<std::string> many(500, std::string(300, 'x'));
  EXPECT_TRUE(Wheel::fromEvent(wheelMessage("$w", {{"options", many}})).has_value());

  // At each of the 200 levels "options" is an object and not a list, so the wheel must be refused
  // however deep the content goes.
  json deep = json::object();
  for (int i = 0; i < 200; ++i) deep = json{{"options", deep}};
  const std::pair<const char*, Event> refused[] = {
      {"one option", wheelMessage("$w", {{"options", {"A"}}})},
      {"options a text", wheelMessage("$w", {{"options", "A,B"}})},
      {"options an object", wheelMessage("$w", {{"options", {{"a", "A"}, {"b", "B"}}}})},
      {"no options", wheelMessage("$w", {{"title", "x"}})},
      {"block a list", wheelMessage("$w", json::array({"A", "B"}))},
      {"nested", wheelMessage("$w", deep)},
      {"another message type", wheelMessage("$w", {{"options", {"A", "B"}}}, "m.text")},
  };
  for (const auto& [why, e] : refused) EXPECT_FALSE(Wheel::fromEvent(e).has_value()) << why;
  // A sticker's message type is "m.sticker", whatever its content says.
  EXPECT_FALSE(Wheel::fromEvent(roomEvent("$st", "@ana:brelo.test", 1, "m.sticker",
                                          {{"msgtype", kWheelType}, {kWheelType, {{"options", {"A", "B"}}}}}))
                   .has_value());

  // The body: the label, then the options as a list.
  Wheel untitled{"", {"Oui", "Non"}, true};
  EXPECT_EQ(wheelBody(untitled), "🎡 PelsotWheel : PelsotWheel\n• Oui\n• Non\n\n(Pour la lancer, ouvre Brelo)");
  // The empty title has to come back empty, not as the default label that label() shows in its
  // place.
  EXPECT_EQ(Wheel::parse(untitled.toJson()), untitled);
}

TEST(WheelTest, ReadingASpin) {
  auto spin = WheelSpin::fromEvent(spinMessage("$s", goodSpinBlock()));
  ASSERT_TRUE(spin.has_value());
  EXPECT_EQ(spin->winner(), "Sushi");
  EXPECT_EQ(spin->wheelEventId, "$roue");
  EXPECT_EQ(spin->turns, 7);
  EXPECT_DOUBLE_EQ(spin->offset, 0.1);
  EXPECT_EQ(spin->durationMs, 6800);
  EXPECT_EQ(wheelSpinBody(*spin), "🎡 Dîner : la roue a désigné « Sushi »");
  // Writing a parsed spin and reading it again must change nothing, so the values settle at the
  // first reading.
  auto again = WheelSpin::fromEvent(spinMessage("$s2", spin->toJson()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->toJson(), spin->toJson());
  // The offset has to be written as 0.1, without the extra digits a passage through single
  // precision would add.
  EXPECT_NE(spin->toJson().dump().find("\"offset\":0.1"), std::string::npos);

  // Out-of-range values are clamped, wrong types fall back on the defaults.
  struct Clamp {
    const char* key;
    json value;
    int turns, duration;
    double offset;
  };
  // For turns, 20 is cut to 12 and -5 raised to 3, while 9.0 is not an integer and gives the
  // default 7. An integer is accepted as an offset: 1 becomes 0.35. A duration of 2^63 must end at
  // the upper limit 12000; read as a signed number it would turn negative and land on 3000.
  const Clamp clamps[] = {
      {"turns", 20, 12, 6800, 0.1},           {"turns", "20", 7, 6800, 0.1},
      {"turns", -5, 3, 6800, 0.1},            {"turns", 9.0, 7, 6800, 0.1},
      {"offset", 1, 7, 6800, 0.35},           {"offset", -3.5, 7, 6800, -0.35},
      {"offset", "0.2", 7, 6800, 0.0},        {"duration_ms", 500, 7, 3000, 0.1},
      {"duration_ms", json(std::uint64_t(1) << 63), 7, 12000, 0.1},
      {"duration_ms", nullptr, 7, 6500, 0.1},
  };
  for (const auto& c : clamps) {
    json block = goodSpinBlock();
    block[c.key] = c.value;
    auto s = WheelSpin::fromEvent(spinMessage("$s", block));
    ASSERT_TRUE(s.has_value()) << c.key << " " << c.value;
    EXPECT_EQ(s->turns, c.turns) << c.key << " " << c.value;
    EXPECT_EQ(s->durationMs, c.duration) << c.key << " " << c.value;
    EXPECT_DOUBLE_EQ(s->offset, c.offset) << c.key << " " << c.value;
  }
  // Parsed from the wire, non-negative numbers are unsigned: they are clamped all the same.
  json wire = json::parse(R"({"wheel": {"options": ["A", "B"]}, "wheel_event_id": "$w", "result": 1,
                              "turns": 1, "duration_ms": 500, "offset": 2})");
  auto fromWire = WheelSpin::fromEvent(spinMessage("$s", wire));
  ASSERT_TRUE(fromWire.has_value());
  EXPECT_EQ(fromWire->turns, 3);
  EXPECT_EQ(fromWire->durationMs, 3000);
  EXPECT_DOUBLE_EQ(fromWire->offset, 0.35);

  // An absent duration gives the same 6500 as the null one above.
  json noDuration = goodSpinBlock();
  noDuration.erase("duration_ms");
  EXPECT_EQ(WheelSpin::fromEvent(spinMessage("$s", noDuration))->durationMs, 6500);

  // Results outside the copy's options, or not integers, are not spins.
  for (json result : {json(3), json(-1), json(2.0), json("2"), json(std::uint64_t(1) << 63), json(4294967298LL)}) {
    // The copy has three options, so 3 is the first index past the end. 4294967298 is 2^32 + 2:
    // cut down to 32 bits before the range check, it would pass as the valid index 2.
    json block = goodSpinBlock();
    block["result"] = result;
    EXPECT_FALSE(WheelSpin::fromEvent(spinMessage("$s", block)).has_value()) << result;
  }
  // An id that is not text and a copy with a single option each refuse the whole spin; neither has
  // a default to fall back on, unlike turns or offset.
  json noId = goodSpinBlock();
  noId["wheel_event_id"] = 12;
  json badWheel = goodSpinBlock();
  badWheel["wheel"]["options"] = {"seul"};
  EXPECT_FALSE(WheelSpin::fromEvent(spinMessage("$s", noId)).has_value());
  EXPECT_FALSE(WheelSpin::fromEvent(spinMessage("$s", badWheel)).has_value());
  EXPECT_FALSE(WheelSpin::fromEvent(spinMessage("$s", "bloc")).has_value());
  // The block is a valid spin, but the message type announces a wheel, and that alone is enough to
  // refuse it.
  EXPECT_FALSE(WheelSpin::fromEvent(message("$s", "@bob:brelo.test", 1,
                                            {{"msgtype", kWheelType}, {kWheelType, goodSpinBlock()}}))
                   .has_value());
}

TEST(WheelTest, DrawnSpinsStayInTheirRanges) {
  Wheel w{"", {"A", "B", "C"}, true};
  std::set<int> results, turns;
  // With three equally likely values, 600 draws make it practically impossible to miss one, so the
  // exact sets compared after the loop are not a matter of luck.
  for (int i = 0; i < 600; ++i) {
    WheelSpin s = drawSpin(w, "$w");
    results.insert(s.result);
    turns.insert(s.turns);
    ASSERT_GE(s.offset, -0.35);
    ASSERT_LT(s.offset, 0.35);
    // Drawn durations and turns lie well inside the ranges accepted on reading (3000 to 12000, and
    // 3 to 12), so clamping leaves a drawn spin as it was.
    ASSERT_GE(s.durationMs, 6000);
    ASSERT_LE(s.durationMs, 7499);
    // What is posted reads back the same.
    auto back = WheelSpin::fromEvent(spinMessage("$s", s.toJson()));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->toJson(), s.toJson());
  }
  EXPECT_EQ(results, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(turns, (std::set<int>{6, 7, 8}));
}

TEST(WheelTest, SpinsOfAWheelAndTheVerdictOfAOneShotWheel) {
  brelo::matrix::Timeline timeline;
  Event wheel = wheelMessage("$roue", {{"options", {"Pizza", "Crêpes", "Sushi"}}, {"respin", false}});
  // Two decoys: a valid spin of another wheel, and a spin of this wheel whose result 9 is outside
  // its three options. Neither may appear in the list.
  json other = goodSpinBlock();
  other["wheel_event_id"] = "$autre";
  json broken = goodSpinBlock();
  broken["result"] = 9;
  json first = goodSpinBlock();
  first["result"] = 0;
  timeline.appendLive({wheel, spinMessage("$s1", first, 200, "@bob:brelo.test"), spinMessage("$s2", other, 300),
                       spinMessage("$s3", broken, 400), spinMessage("$s4", goodSpinBlock(), 500, "@zoe:brelo.test")},
                      false, "");
  auto spins = spinsOf(wheel, timeline);
  ASSERT_EQ(spins.size(), 2u);
  EXPECT_EQ(spins[0].eventId(), "$s4");  // newest first
  EXPECT_EQ(spins[1].eventId(), "$s1");

  // A one-shot wheel is decided by its first spin; a later one does not overturn it.
  auto w = Wheel::fromEvent(wheel);
  ASSERT_TRUE(w.has_value());
  // The list runs from newest to oldest, so the deciding spin is its last entry, $s1, not its
  // first.
  auto verdict = wheelVerdict(wheel, *w, timeline);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(verdict->eventId(), "$s1");
  // The wheel passed in sets the rule, not the event, whose content still says respin false: with
  // respin true the newest spin, $s4, is the verdict.
  Wheel again = *w;
  again.respin = true;
  EXPECT_EQ(wheelVerdict(wheel, again, timeline)->eventId(), "$s4");
  brelo::matrix::Timeline empty;
  // Without a spin there is no verdict.
  EXPECT_FALSE(wheelVerdict(wheel, *w, empty).has_value());
}
