// The chess game rebuilt from its events: who may act, in what order, and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "event_fixtures.h"
#include "services/games/chess_service.h"

using namespace brelo::games;
using namespace brelo::games::testing;
using brelo::matrix::Event;
using nlohmann::json;

namespace {

const std::string kAna = "@ana:brelo.test";    // white
const std::string kBob = "@bob:brelo.test";    // black
const std::string kZoe = "@zoe:brelo.test";    // a third member
const std::string kChallenge = "$defi";

ChessGame game() { return ChessGame{kAna, kBob, std::nullopt}; }

// Builds the events of a game one by one, one millisecond apart.
struct Script {
  std::vector<Event> events;
  std::int64_t ts = 1000;
  int n = 0;
  std::string nextId() {
    std::string id = "$e" + std::string(1, char('a' + n / 26)) + char('a' + n % 26);
    ++n;
    return id;
  }
  Script& move(const std::string& sender, const std::string& uci, json ply = nullptr) {
    json content = {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", kChallenge}}}, {"uci", uci}};
    if (!ply.is_null()) content["ply"] = ply;
    events.push_back(roomEvent(nextId(), sender, ts++, kChessMoveType, content));
    return *this;
  }
  // Moves alternating white and black with their plies.
  Script& moves(std::initializer_list<const char*> ucis) {
    for (const char* u : ucis) {
      int played = 0;
      for (const Event& e : events)
        if (e.type() == kChessMoveType) ++played;
      move(played % 2 == 0 ? kAna : kBob, u, played);
    }
    return *this;
  }
  Script& action(const std::string& sender, json action) {
    events.push_back(roomEvent(nextId(), sender, ts++, kChessActionType,
                               {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", kChallenge}}},
                                {"action", action}}));
    return *this;
  }
  ChessState state() const { return ChessState::fromEvents(game(), events); }
};

}  // namespace

TEST(ChessGameTest, ReadingAChallenge) {
  auto challenge = [](const std::string& sender, json block, const std::string& msgtype = kChessType) {
    return message("$c", sender, 1, {{"msgtype", msgtype}, {"body", "♟️ Défi aux échecs !"}, {kChessType, block}});
  };
  auto g = ChessGame::fromEvent(challenge(kAna, {{"white", kBob}, {"black", kAna}, {"rematch_of", "$old"}}));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->white, kBob);
  EXPECT_EQ(g->black, kAna);
  EXPECT_EQ(g->rematchOf, "$old");
  EXPECT_TRUE(g->plays(kAna));
  EXPECT_FALSE(g->plays(kZoe));
  EXPECT_EQ(g->opponentOf(kBob), kAna);
  EXPECT_EQ(g->opponentOf(kAna), kBob);

  auto rematchNumber = ChessGame::fromEvent(challenge(kAna, {{"white", kAna}, {"black", kBob}, {"rematch_of", 3}}));
  ASSERT_TRUE(rematchNumber.has_value());
  EXPECT_EQ(rematchNumber->rematchOf, std::nullopt);

  json deep = json::array();
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  const std::pair<const char*, Event> refused[] = {
      {"same player twice", challenge(kAna, {{"white", kAna}, {"black", kAna}})},
      {"black missing", challenge(kAna, {{"white", kAna}})},
      {"white a number", challenge(kAna, {{"white", 7}, {"black", kBob}})},
      {"block a list", challenge(kAna, json::array({kAna, kBob}))},
      {"block nested deep", challenge(kAna, deep)},
      {"block a text", challenge(kAna, "white")},
      {"another message type", challenge(kAna, {{"white", kAna}, {"black", kBob}}, "m.text")},
      {"sent by a third member", challenge(kZoe, {{"white", kAna}, {"black", kBob}})},
      {"no block", message("$c", kAna, 1, {{"msgtype", kChessType}, {"body", "x"}})},
  };
  for (const auto& [why, event] : refused) EXPECT_FALSE(ChessGame::fromEvent(event).has_value()) << why;
}

TEST(ChessGameTest, MovesAreAcceptedInTurnWithTheRightPly) {
  // A ply already played, a ply ahead, and a move without ply.
  Script s;
  s.move(kAna, "e2e4", 0).move(kBob, "e7e5", 0).move(kBob, "e7e5", 2).move(kBob, "d7d5").move(kAna, "d2d4", 2);
  ChessState st = s.state();
  EXPECT_EQ(st.moves(), (std::vector<std::string>{"e4", "d5", "d4"}));
  EXPECT_EQ(st.lastFrom(), "d2");
  EXPECT_EQ(st.lastTo(), "d4");
  EXPECT_EQ(st.toMove(), kBob);

  // A move out of turn is skipped for good, also when that player's turn comes.
  Script early;
  early.move(kBob, "e7e5").move(kAna, "e2e4");
  EXPECT_EQ(early.state().moves(), std::vector<std::string>{"e4"});
  EXPECT_EQ(early.state().toMove(), kBob);

  // Moves and actions of a third member, and malformed moves, change nothing.
  Script noise;
  noise.move(kZoe, "e2e4")
      .action(kZoe, "resign")
      .move(kAna, "e2e5")      // illegal
      .move(kAna, "e2")        // too short
      .move(kAna, "z9e4")      // no such square
      .move(kAna, "e2e4k")     // not a piece to become
      .move(kAna, "e2e4", "0")  // a text ply reads as none: accepted
      .move(kBob, "e7e5", 1.0);  // a fractional ply reads as none: accepted
  noise.events.push_back(roomEvent("$uci-number", kAna, noise.ts++, kChessMoveType, {{"uci", 1234}, {"ply", 2}}));
  noise.events.push_back(roomEvent("$huge-ply", kAna, noise.ts++, kChessMoveType,
                                   {{"uci", "g1f3"}, {"ply", json(std::uint64_t(1) << 63)}}));
  noise.move(kAna, "g1f3", 2);
  ChessState n = noise.state();
  EXPECT_EQ(n.moves(), (std::vector<std::string>{"e4", "e5", "Nf3"}));
  EXPECT_FALSE(n.end().has_value());
}

TEST(ChessGameTest, PromotionLettersAndTargets) {
  // 1. e4 d5 2. exd5 c6 3. dxc6 Nf6 4. cxb7 Nbd7 5. bxa8: the pawn promotes.
  Script s;
  s.moves({"e2e4q", "d7d5", "e4d5", "c7c6", "d5c6", "g8f6", "c6b7", "b8d7"});
  ChessState st = s.state();
  ASSERT_EQ(st.moves().size(), 8u);
  EXPECT_EQ(st.moves()[0], "e4");  // the letter of a move that promotes nothing is ignored
  auto targets = st.targetsFrom("b7");
  EXPECT_EQ(targets, (std::map<std::string, bool>{{"a8", true}, {"b8", true}, {"c8", true}}));
  EXPECT_EQ(st.targetsFrom("e1"), (std::map<std::string, bool>{{"e2", false}}));
  EXPECT_TRUE(st.targetsFrom("a7").empty());  // not the side to move
  EXPECT_TRUE(st.targetsFrom("i9").empty());

  ChessState queen = st, knight = st;
  EXPECT_TRUE(queen.applyMove(kAna, "b7a8"));
  EXPECT_EQ(queen.moves().back(), "bxa8=Q");
  EXPECT_TRUE(knight.applyMove(kAna, "b7a8n", 8));
  EXPECT_EQ(knight.moves().back(), "bxa8=N");
  ChessState refused = st;
  EXPECT_FALSE(refused.applyMove(kAna, "b7a8k"));
  EXPECT_FALSE(refused.applyMove(kBob, "b7a8q"));
  EXPECT_FALSE(refused.applyMove(kAna, "b7a8q", 7));
  EXPECT_EQ(refused.moves().size(), 8u);
}

TEST(ChessGameTest, EndsResignationAndDraws) {
  // Mate, then a resignation that changes nothing.
  Script mate;
  mate.moves({"f2f3", "e7e5", "g2g4", "d8h4"}).action(kBob, "resign").move(kAna, "e1f2");
  ChessState m = mate.state();
  EXPECT_EQ(m.end(), ChessEnd::checkmate);
  EXPECT_EQ(m.winner(), kBob);
  EXPECT_EQ(m.checkSquare(), "e1");
  EXPECT_EQ(m.endLabel(), "Échec et mat");
  EXPECT_EQ(m.moves().back(), "Qh4#");

  Script resign;
  resign.action(kBob, "resign").move(kAna, "e2e4");
  EXPECT_EQ(resign.state().end(), ChessEnd::resigned);
  EXPECT_EQ(resign.state().winner(), kAna);
  EXPECT_TRUE(resign.state().moves().empty());

  // Draw proposals: the other's offer is not accepted by offering, nor one's own by accepting.
  Script draw;
  draw.action(kAna, "draw_offer").action(kBob, "draw_offer").action(kAna, "draw_accept");
  EXPECT_EQ(draw.state().drawOfferBy(), kAna);
  EXPECT_FALSE(draw.state().end().has_value());
  draw.move(kAna, "e2e4");  // the proposer's move keeps it
  EXPECT_EQ(draw.state().drawOfferBy(), kAna);
  draw.move(kBob, "e7e5");  // the other's move clears it
  EXPECT_EQ(draw.state().drawOfferBy(), std::nullopt);
  draw.action(kBob, "draw_offer").action(kBob, "draw_decline");
  EXPECT_EQ(draw.state().drawOfferBy(), kBob);
  draw.action(kAna, "draw_decline");
  EXPECT_EQ(draw.state().drawOfferBy(), std::nullopt);
  draw.action(kAna, "draw_offer").action(kBob, json(42)).action(kBob, "draw_accept").action(kAna, "resign");
  EXPECT_EQ(draw.state().end(), ChessEnd::drawAgreed);
  EXPECT_EQ(draw.state().winner(), std::nullopt);
  EXPECT_EQ(draw.state().drawOfferBy(), std::nullopt);

  // The knights' dance repeats the start a third time.
  Script dance;
  dance.moves({"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1", "f6g8", "e2e4"});
  EXPECT_EQ(dance.state().end(), ChessEnd::threefold);
  EXPECT_EQ(dance.state().moves().size(), 8u);
  EXPECT_EQ(dance.state().winner(), std::nullopt);

  EXPECT_EQ(chessActionPreview("resign"), "♟️ Abandonne la partie");
  EXPECT_EQ(chessActionPreview("draw_decline"), "♟️ Refuse la nulle");
  EXPECT_EQ(chessActionPreview("castle"), "♟️ Échecs");
  EXPECT_EQ(chessActionPreview(std::nullopt), "♟️ Échecs");
}

TEST(ChessGameTest, EveryArrivalOrderFoldsToTheSameGame) {
  Script s;
  s.moves({"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6"}).action(kAna, "draw_offer");
  s.moves({"f3g5", "d7d5"});
  // Two events of the same time: the smaller event id comes first on every client.
  s.events.push_back(roomEvent("$tie-b", kAna, 5000, kChessMoveType, {{"uci", "e4d5"}, {"ply", 8}}));
  s.events.push_back(roomEvent("$tie-a", kAna, 5000, kChessMoveType, {{"uci", "g5f7"}, {"ply", 8}}));
  s.events.push_back(s.events[3]);  // the same event twice (an echo and its copy)
  ChessState reference = s.state();
  EXPECT_EQ(reference.moves().back(), "Nxf7");
  EXPECT_EQ(reference.moves().size(), 9u);
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    std::vector<Event> shuffled = s.events;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    ChessState st = ChessState::fromEvents(game(), shuffled);
    ASSERT_EQ(st.moves(), reference.moves());
    EXPECT_EQ(st.position().fen(), reference.position().fen());
    EXPECT_EQ(st.drawOfferBy(), reference.drawOfferBy());
  }
}

TEST(ChessGameTest, RandomEventSetsFoldAlikeInAnyOrder) {
  // Seeded and bounded: moves of a real playout mixed with wrong senders, plies, squares and
  // actions, many of them at the same time; every order must give the same game.
  std::mt19937 rng(2026);
  const std::string senders[] = {kAna, kBob, kZoe};
  const char* actions[] = {"resign", "draw_offer", "draw_accept", "draw_decline", "castle"};
  int longGames = 0;
  for (int round = 0; round < 150; ++round) {
    ChessPosition playout;
    std::vector<Event> events;
    int n = 0;
    for (int i = 0; i < 40; ++i) {
      std::string id = "$r" + std::to_string(round) + "-" + std::to_string(n++);
      std::int64_t ts = 1000 + 2 * i + static_cast<std::int64_t>(rng() % 3);  // ties and a few swaps
      const std::string& sender = senders[rng() % 3];
      switch (rng() % 6) {
        case 0:
          if (rng() % 8 == 0)
            events.push_back(roomEvent(id, sender, ts, kChessActionType, {{"action", actions[rng() % 5]}}));
          break;
        case 1:
          events.push_back(roomEvent(id, sender, ts, kChessMoveType, {{"uci", "e7e8q"}, {"ply", int(rng() % 5)}}));
          break;
        default: {
          auto legal = playout.generateLegal();
          if (legal.empty()) break;
          const ChessMove& m = legal[rng() % legal.size()];
          json content = {{"uci", m.uci()}};
          if (rng() % 3) content["ply"] = i;
          bool white = playout.sideToMove() == Colour::White;
          events.push_back(roomEvent(id, rng() % 5 ? (white ? kAna : kBob) : sender, ts, kChessMoveType, content));
          playout.play(m);
        }
      }
    }
    ChessState reference = ChessState::fromEvents(game(), events);
    if (reference.moves().size() >= 5) ++longGames;
    for (int k = 0; k < 3; ++k) {
      std::shuffle(events.begin(), events.end(), rng);
      ChessState st = ChessState::fromEvents(game(), events);
      ASSERT_EQ(st.moves(), reference.moves()) << round;
      ASSERT_EQ(st.position().fen(), reference.position().fen());
      ASSERT_EQ(st.end(), reference.end());
      ASSERT_EQ(st.winner(), reference.winner());
      ASSERT_EQ(st.drawOfferBy(), reference.drawOfferBy());
    }
  }
  EXPECT_GT(longGames, 30);  // the mix leaves real games to compare
}

TEST(ChessGameTest, HostileEventsNeverChangeTheGame) {
  // A game under way (1. e4 e5 2. Nf3, black to move, Ana's draw proposal pending); each hostile
  // event, added after it, must leave the position, the moves, the end and the proposal as they
  // were, and black's next move must still be taken.
  Script base;
  base.moves({"e2e4", "e7e5"}).action(kAna, "draw_offer").moves({"g1f3"});
  const ChessState before = base.state();
  ASSERT_EQ(before.toMove(), kBob);
  const std::string huge(1 << 20, 'a');
  const std::string fen = std::string(ChessPosition::kStartFen) + " " + huge;
  std::string pgn;
  for (int i = 0; pgn.size() < (1u << 20); ++i) pgn += std::to_string(i + 1) + ". Nf3 Nf6 2. Ng1 Ng8 ";
  json deep = json::array();
  for (int i = 0; i < 500; ++i) deep = json::array({deep});
  const json relation = {{"rel_type", "m.reference"}, {"event_id", kChallenge}};
  auto move = [&](json fields) {
    json content = {{"m.relates_to", relation}};
    content.update(fields);
    return content;
  };
  struct Case {
    const char* what;
    std::string sender;
    std::string type;
    json content;
  };
  const Case cases[] = {
      {"an illegal move", kBob, kChessMoveType, move({{"uci", "e8e6"}, {"ply", 3}})},
      {"a move of a piece that is not there", kBob, kChessMoveType, move({{"uci", "d4d5"}, {"ply", 3}})},
      {"a move of the wrong side's piece", kBob, kChessMoveType, move({{"uci", "d2d4"}, {"ply", 3}})},
      {"a move out of turn", kAna, kChessMoveType, move({{"uci", "d2d4"}, {"ply", 3}})},
      {"a move by a third member", kZoe, kChessMoveType, move({{"uci", "b8c6"}, {"ply", 3}})},
      {"a resignation by a third member", kZoe, kChessActionType, move({{"action", "resign"}})},
      {"a draw accepted by a third member", kZoe, kChessActionType, move({{"action", "draw_accept"}})},
      {"a ply already played", kBob, kChessMoveType, move({{"uci", "b8c6"}, {"ply", 1}})},
      {"a negative ply", kBob, kChessMoveType, move({{"uci", "b8c6"}, {"ply", -1}})},
      {"a legal move followed by a megabyte", kBob, kChessMoveType, move({{"uci", "b8c6q" + huge}, {"ply", 3}})},
      {"a megabyte of uci", kBob, kChessMoveType, move({{"uci", huge}, {"ply", 3}})},
      {"a uci of invalid UTF-8", kBob, kChessMoveType, move({{"uci", "b8\xff\xfe"}, {"ply", 3}})},
      {"a uci with a NUL", kBob, kChessMoveType, move({{"uci", std::string("b8c6\0", 5)}, {"ply", 3}})},
      {"a uci as an object", kBob, kChessMoveType, move({{"uci", {{"from", "b8"}, {"to", "c6"}}}, {"ply", 3}})},
      {"a uci nested deep", kBob, kChessMoveType, move({{"uci", deep}, {"ply", 3}})},
      {"a FEN of a megabyte instead of a move", kBob, kChessMoveType, move({{"fen", fen}, {"ply", 3}})},
      {"a PGN of a megabyte instead of a move", kBob, kChessMoveType, move({{"pgn", pgn}, {"ply", 3}})},
      {"an action of a megabyte", kBob, kChessActionType, move({{"action", huge}})},
      {"a resignation as a message", kBob, "m.room.message",
       move({{"msgtype", "m.text"}, {"body", "resign"}, {"action", "resign"}})},
  };
  for (const Case& c : cases) {
    Script s = base;
    s.events.push_back(roomEvent(s.nextId(), c.sender, s.ts++, c.type, c.content));
    const ChessState after = s.state();
    EXPECT_EQ(after.position().fen(), before.position().fen()) << c.what;
    EXPECT_EQ(after.moves(), before.moves()) << c.what;
    EXPECT_EQ(after.end(), before.end()) << c.what;
    EXPECT_EQ(after.drawOfferBy(), before.drawOfferBy()) << c.what;
    s.move(kBob, "b8c6", 3);
    EXPECT_EQ(s.state().moves().back(), "Nc6") << c.what;
  }

  // A legal move's SAN is the fold's own, never the text its sender wrote, however long.
  Script lying = base;
  lying.events.push_back(roomEvent(lying.nextId(), kBob, lying.ts++, kChessMoveType,
                                   move({{"uci", "b8c6"}, {"ply", 3}, {"san", pgn}, {"body", pgn}})));
  EXPECT_EQ(lying.state().moves().back(), "Nc6");
  EXPECT_EQ(lying.state().moves().size(), 4u);
}
