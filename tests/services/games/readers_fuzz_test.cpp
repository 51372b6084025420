// Every reader of the games against seeded random content built from the keys they read: none
// may throw, whatever the types, and what they accept must hold their invariants.
#include <gtest/gtest.h>

#include <random>

#include "event_fixtures.h"
#include "matrix/timeline.h"
#include "services/games/chess_service.h"
#include "services/games/chifoumi_service.h"
#include "services/games/enigma_store.h"
#include "services/games/wheel_service.h"

using namespace brelo::games;
using namespace brelo::games::testing;
using brelo::matrix::Event;
using nlohmann::json;

namespace {

// Objects are built from these names, so a random block often holds a field that some reader looks
// up, with a value of the wrong type or range.
const char* kKeys[] = {"white", "black", "rematch_of", "options", "title", "respin", "wheel", "wheel_event_id",
                       "result", "turns", "offset", "duration_ms", "opponent", "sealed", "challenge_event_id",
                       "launcher", "hand", "key", "uci", "ply", "action", "v", "msgtype", "body"};
// Plausible ids, hands and moves sit beside the empty text and bytes that are not valid UTF-8.
const char* kTexts[] = {"@ana:b", "@bob:b", "pierre", "plume", "e2e4", "e7e8q", "resign", "draw_offer", "A", "",
                        "$defi", "\xff\xfe", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "é"};

// The test draws its own choices from this same rng, so one seed drives both the random values and
// the mutations.
struct Gen {
  std::mt19937 rng;
  json value(int depth) {
    // Beyond depth 3 only the first seven cases can come out, all scalars. A value(1) can
    // therefore nest containers at depths 1, 2 and 3, and the recursion ends at depth 4.
    switch (rng() % (depth > 3 ? 7 : 9)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      // Gives -2 to 4. The cast comes before the subtraction because rng() is unsigned: a draw of
      // 0 would otherwise wrap round to a huge number instead of -2.
      case 2: return static_cast<std::int64_t>(rng() % 7) - 2;
      // Powers of two up to 2^63, which no signed 64-bit integer can hold.
      case 3: return json(std::uint64_t(1) << (rng() % 64));
      case 4: return (static_cast<double>(rng() % 2000) - 1000) / 7.0;
      case 5:
      case 6: return kTexts[rng() % std::size(kTexts)];
      case 7: {
        json a = json::array();
        for (int i = rng() % 4; i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: return object(depth + 1);
    }
  }
  json object(int depth) {
    json o = json::object();
    // Up to five draws; a key drawn twice keeps one value, so the object may have fewer members.
    for (int i = rng() % 6; i > 0; --i) o[kKeys[rng() % std::size(kKeys)]] = value(depth);
    return o;
  }
};

}  // namespace

TEST(GameReadersFuzzTest, RandomContentNeverThrows) {
  // Valid content of every kind, with a few fields deleted or given random values of any type.
  Gen gen{std::mt19937(404)};
  // The challenge and the reveal below share this seal, so an untouched reveal carries the key
  // that belongs to the sealed hand.
  HandSeal seal = sealHand(Hand::plume);
  const json wheel = {{"title", "t"}, {"options", {"A", "B", "C"}}, {"respin", false}};
  struct Kind {
    const char* type;
    const char* msgtype;  // null: no msgtype
    const char* key;      // the block's key; null: the content itself
    json block;
  };
  const Kind kinds[] = {
      {"m.room.message", kChessType, kChessType, {{"white", "@ana:b"}, {"black", "@bob:b"}, {"rematch_of", "$x"}}},
      {"m.room.message", kWheelType, kWheelType, wheel},
      {"m.room.message", kWheelSpinType, kWheelType,
       {{"wheel", wheel}, {"wheel_event_id", "$w"}, {"result", 1}, {"turns", 7}, {"offset", 0.1}, {"duration_ms", 6500}}},
      {"m.room.message", kChifoumiType, kChifoumiType, {{"opponent", "@bob:b"}, {"sealed", seal.sealed}}},
      {"m.room.message", kChifoumiPlayType, kChifoumiType,
       {{"challenge_event_id", "$defi"}, {"launcher", "@ana:b"}, {"hand", "pierre"}}},
      {kChifoumiRevealType, nullptr, nullptr, {{"challenge_event_id", "$defi"}, {"hand", "plume"}, {"key", seal.key}}},
      {kChifoumiRematchType, nullptr, nullptr, {{"challenge_event_id", "$defi"}}},
      {kChessMoveType, nullptr, nullptr, {{"uci", "e2e4"}, {"ply", 0}}},
      {kChessActionType, nullptr, nullptr, {{"action", "draw_offer"}}},
      {"m.room.message", "m.text", kEnigmaKey, {{"v", 1}}},
  };
  ChessGame game{"@ana:b", "@bob:b", std::nullopt};
  std::vector<Event> events;
  int accepted = 0;
  for (int i = 0; i < 6000; ++i) {
    const Kind& kind = kinds[gen.rng() % std::size(kinds)];
    json block = kind.block;
    // Zero to two mutations on a copy of the block, so the table stays valid for later rounds.
    for (int m = gen.rng() % 3; m > 0; --m) {
      json* target = &block;
      // Only the spin's block has a "wheel"; half of its mutations go inside that copy.
      if (block.contains("wheel") && gen.rng() % 2) target = &block["wheel"];
      // An earlier mutation may have emptied the target or replaced the nested wheel with a
      // scalar; the modulo by size() below needs at least one member.
      if (!target->is_object() || target->empty()) break;
      auto it = target->begin();
      std::advance(it, gen.rng() % target->size());
      if (gen.rng() % 3 == 0) target->erase(it);
      else *it = gen.value(1);
    }
    if (gen.rng() % 20 == 0) block = gen.value(1);  // not even an object
    json content = kind.key ? json{{kind.key, block}} : block;
    // Kinds without a key use the block itself as content, and it may have just become a list or a
    // number.
    if (!content.is_object()) content = json::object();
    // Set after the mutations, so the message type stays right and the reader goes on to the
    // damaged block.
    if (kind.msgtype) content["msgtype"] = kind.msgtype;
    // Ids are unique, but 6000 events share 50 timestamps, so the folds at the end meet many ties.
    Event e = roomEvent("$f" + std::to_string(i), gen.rng() % 2 ? "@ana:b" : "@bob:b", 1000 + gen.rng() % 50,
                        kind.type, content);
    // Each event goes to every reader, not just the one for its kind.
    auto readAll = [&] {
      if (auto g = ChessGame::fromEvent(e)) {
        EXPECT_NE(g->white, g->black);
        ++accepted;
      }
      if (auto w = Wheel::fromEvent(e)) {
        EXPECT_GE(w->options.size(), 2u);
        ++accepted;
      }
      if (auto s = WheelSpin::fromEvent(e)) {
        // A negative result becomes a huge size_t, so this one comparison checks both ends of the
        // range.
        EXPECT_LT(static_cast<std::size_t>(s->result), s->wheel.options.size());
        EXPECT_GE(s->turns, 3);
        EXPECT_LE(s->turns, 12);
        EXPECT_GE(s->durationMs, 3000);
        EXPECT_LE(s->durationMs, 12000);
        EXPECT_LE(std::abs(s->offset), 0.35);
        ++accepted;
      }
      if (ChifoumiChallenge::fromEvent(e)) ++accepted;
      if (ChifoumiPlay::fromEvent(e)) ++accepted;
      if (ChifoumiReveal::fromEvent(e)) ++accepted;
      if (rematchTarget(e)) ++accepted;
      if (isEnigmaMessage(e)) ++accepted;
    };
    ASSERT_NO_THROW(readAll()) << content.dump();
    events.push_back(e);
  }
  EXPECT_GT(accepted, 1500);  // the mutations leave many events readable, so both paths run
  brelo::matrix::Timeline t;
  t.appendLive(events, false, "");
  // Its id is the one the unmutated plays and reveals name, so the duel has events to fold.
  ChifoumiChallenge c{"$defi", "@ana:b", "@bob:b", seal.sealed, std::nullopt};
  auto folds = [&] {
    (void)ChessState::fromEvents(game, events);
    (void)duelIn(c, t);
    (void)spinsOf(events[0], t);
  };
  ASSERT_NO_THROW(folds());
}
