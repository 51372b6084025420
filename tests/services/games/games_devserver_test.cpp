// Two members play through the in-process homeserver: what one client sends, the other rebuilds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <thread>

#include "devserver.h"
#include "kit/main_loop.h"
#include "services/games/chess_service.h"
#include "services/games/chifoumi_service.h"
#include "services/games/wheel_service.h"

using namespace brelo;
using namespace brelo::games;
using brelo::matrix::Client;
using brelo::matrix::Event;
using kit::runUntilDone;

namespace {

// Starts a server for each test, with Ana and Bob registered and joined to one private room. A
// test sends through one client, calls sync, then reads the other client's timeline, which is the
// only way the two learn of each other's events.
class GamesDevserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    // The same token is given in newUser; the two have to match for the accounts to be created.
    options.registrationTokens = {"jeton"};
    server = devserver::Server::start(options);
    ana = &newUser("ana");
    bob = &newUser("bob");
    roomId = runUntilDone(ana->createRoom({{"preset", "private_chat"}, {"invite", {bob->userId()}}}));
    runUntilDone(bob->syncOnce(0));
    runUntilDone(bob->joinRoom(roomId));
    sync();
  }
  // The clients go first, while the server still answers, then the loop runs what they left
  // pending, and only then does the server stop. After the clear, ana and bob point to nothing.
  void TearDown() override {
    clients.clear();
    kit::runPending();
    server->stop();
  }
  // The client is held by pointer, so the reference returned stays good when the vector grows for
  // the next user. The random suffix makes the full name unpredictable, which is why tests ask for
  // userId().
  Client& newUser(const std::string& stem) {
    static std::mt19937 rng{std::random_device{}()};
    clients.push_back(std::make_unique<Client>());
    Client& c = *clients.back();
    runUntilDone(c.checkHomeserver(server->baseUrl()));
    runUntilDone(c.registerAccount(stem + std::to_string(rng() % 1000000), "mot-de-passe-long", "jeton"));
    return c;
  }
  void sync() {
    runUntilDone(ana->syncOnce(0));
    runUntilDone(bob->syncOnce(0));
  }
  // Each client has its own copy of an event, so the client asked matters. An id that has not been
  // synced yet throws instead of giving a null pointer.
  const Event& on(Client& c, const std::string& id) {
    const Event* e = c.room(roomId)->timeline().find(id);
    if (!e) throw std::runtime_error("not in the timeline: " + id);
    return *e;
  }
  const matrix::Timeline& timeline(Client& c) { return c.room(roomId)->timeline(); }
  // Origin times count whole milliseconds, so events sent without a pause can share one and leave
  // their order open.
  static void nextMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<Client>> clients;
  // Plain pointers into clients, which owns both.
  Client* ana = nullptr;
  Client* bob = nullptr;
  std::string roomId;
};

}  // namespace

TEST_F(GamesDevserverTest, AChessGameIsTheSameOnBothClients) {
  auto id = runUntilDone(sendChessChallenge(*ana, roomId, bob->userId(), true));
  ASSERT_TRUE(id.has_value());
  sync();
  const Event& onBob = on(*bob, *id);
  auto game = ChessGame::fromEvent(onBob);
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(game->white, ana->userId());
  EXPECT_EQ(onBob.body(), "♟️ Défi aux échecs !");

  // Moves are ordered by origin time; these follow each other within milliseconds here, so each
  // waits for the server's clock to move on, as a player's thinking would.
  runUntilDone(sendChessMove(*ana, on(*ana, *id), 0, "e2e4", "e4"));
  nextMillisecond();
  // Ana's d4 and Bob's e5 both claim index 1, and hers is the earlier. It has to be skipped
  // because the turn is Bob's, not because of its time.
  runUntilDone(sendChessMove(*ana, on(*ana, *id), 1, "d2d4", "d4"));  // out of turn
  nextMillisecond();
  runUntilDone(sendChessMove(*bob, onBob, 1, "e7e5", "e5"));
  nextMillisecond();
  runUntilDone(sendChessAction(*bob, onBob, "draw_offer"));
  sync();
  // Each state is rebuilt from that client's own timeline, so equal positions show that both apply
  // the same rules to the same events.
  ChessState a = ChessState::of(on(*ana, *id), *game, timeline(*ana));
  ChessState b = ChessState::of(on(*bob, *id), *game, timeline(*bob));
  EXPECT_EQ(a.moves(), (std::vector<std::string>{"e4", "e5"}));
  EXPECT_EQ(a.position().fen(), b.position().fen());
  EXPECT_EQ(b.drawOfferBy(), bob->userId());
  const Event* move = timeline(*bob).newest([](const Event& e) { return e.type() == kChessMoveType; });
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->body(), "♟️ e5");

  nextMillisecond();
  runUntilDone(sendChessAction(*bob, onBob, "resign"));
  sync();
  // A state is computed from the timeline when it is asked for, so the resignation needs a new
  // one.
  ChessState over = ChessState::of(on(*ana, *id), *game, timeline(*ana));
  EXPECT_EQ(over.end(), ChessEnd::resigned);
  EXPECT_EQ(over.winner(), ana->userId());

  // A colour left to chance is one of the two; a game against oneself is refused.
  auto chance = runUntilDone(sendChessChallenge(*bob, roomId, ana->userId()));
  sync();
  auto drawn = ChessGame::fromEvent(on(*ana, *chance));
  ASSERT_TRUE(drawn.has_value());
  EXPECT_TRUE(drawn->plays(ana->userId()) && drawn->plays(bob->userId()));
  EXPECT_THROW(runUntilDone(sendChessChallenge(*bob, roomId, bob->userId())), std::invalid_argument);
}

TEST_F(GamesDevserverTest, AWheelAndItsSpin) {
  auto id = runUntilDone(sendWheel(*ana, roomId, Wheel{"Dîner", {"Pizza", "Crêpes"}, false}));
  ASSERT_TRUE(id.has_value());
  sync();
  const Event& wheelOnBob = on(*bob, *id);
  auto wheel = Wheel::fromEvent(wheelOnBob);
  ASSERT_TRUE(wheel.has_value());
  EXPECT_FALSE(wheel->respin);
  // The draw happens on Bob's side and travels in the event. Ana reads the same result and
  // duration from it, so both wheels stop alike.
  WheelSpin spin = runUntilDone(spinWheel(*bob, wheelOnBob, *wheel));
  sync();
  auto spins = spinsOf(on(*ana, *id), timeline(*ana));
  ASSERT_EQ(spins.size(), 1u);
  auto read = WheelSpin::fromEvent(spins[0]);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->result, spin.result);
  EXPECT_EQ(read->durationMs, spin.durationMs);
  EXPECT_EQ(spins[0].body(), "🎡 Dîner : la roue a désigné « " + spin.winner() + " »");
}

// The launcher commits to a hand without showing it, the opponent answers in the open, and the
// reveal then lets anyone compare the hand with the commitment. The order matters: a hand shown
// before the answer would decide the game.
TEST_F(GamesDevserverTest, AChifoumiDuelIsRevealedByTheLauncherAndCheckedByTheOpponent) {
  MemoryGamePrefs prefs;
  ChifoumiSeals seals(prefs);
  auto id = runUntilDone(sendChallenge(*ana, roomId, bob->userId(), Hand::plume, std::nullopt, &seals));
  ASSERT_TRUE(id.has_value());
  sync();
  auto challenge = ChifoumiChallenge::fromEvent(on(*bob, *id));
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(on(*bob, *id).content().at(kChifoumiType).dump().find("plume"), std::string::npos);  // nothing to read

  auto playId = runUntilDone(playChallenge(*bob, roomId, *challenge, Hand::pierre));
  ASSERT_TRUE(playId.has_value());
  sync();
  // The launcher's client finds the answer and its own seal, and reveals.
  auto answer = answerOf(*challenge, timeline(*ana));
  ASSERT_TRUE(answer.has_value());
  // The seal was stored by sendChallenge through the pointer it was given. It is looked up by
  // event id together with the sealed value, and without it Ana could not reveal.
  auto seal = runUntilDone(seals.find(*id, challenge->sealed));
  ASSERT_TRUE(seal.has_value());
  auto duel = runUntilDone(sendReveal(*ana, roomId, *challenge, *ChifoumiPlay::fromEvent(*answer), *seal));
  ASSERT_TRUE(duel.has_value());
  EXPECT_EQ(duel->winner(), ana->userId());
  sync();

  // The opponent checks the play against the challenge and the reveal, from the timeline and from
  // the server alone.
  const Event& play = on(*bob, *playId);
  auto checked = runUntilDone(verifiedDuel(*bob, play, &timeline(*bob)));
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->launcherHand, Hand::plume);
  EXPECT_EQ(checked->opponentHand, Hand::pierre);
  // Without a timeline, the challenge and the reveal have to be fetched from the server.
  auto fromServer = runUntilDone(verifiedDuel(*bob, play));
  ASSERT_TRUE(fromServer.has_value());
  EXPECT_EQ(fromServer->winner(), ana->userId());
  ASSERT_TRUE(duelIn(*challenge, timeline(*bob)).has_value());

  // A second play after the reveal is not an answer; a rematch request from a player is one.
  nextMillisecond();
  // The hand of the launcher is public by now, so accepting this play would let Bob choose a
  // winning one afterwards.
  auto late = runUntilDone(playChallenge(*bob, roomId, *challenge, Hand::ciseaux));
  auto rematch = runUntilDone(sendRematch(*bob, roomId, *id));
  sync();
  EXPECT_FALSE(runUntilDone(verifiedDuel(*ana, on(*ana, *late), &timeline(*ana))).has_value());
  EXPECT_EQ(duelIn(*challenge, timeline(*ana))->opponentHand, Hand::pierre);
  EXPECT_TRUE(isRematchRequest(on(*ana, *rematch), *challenge));
}

TEST_F(GamesDevserverTest, TheLaunchersClientRevealsOnceTheAnswerArrives) {
  MemoryGamePrefs prefs;
  ChifoumiSeals seals(prefs);
  // Created before the answer is synced so that it sees it arrive. It refers to the client and the
  // seals, and as a local it is gone before TearDown destroys the clients.
  ChifoumiAutoReveal autoReveal(*ana, seals);
  auto id = runUntilDone(sendChallenge(*ana, roomId, bob->userId(), Hand::ciseaux, std::nullopt, &seals));
  ASSERT_TRUE(id.has_value());
  sync();
  auto challenge = ChifoumiChallenge::fromEvent(on(*bob, *id));
  ASSERT_TRUE(challenge.has_value());
  EXPECT_FALSE(duelIn(*challenge, timeline(*bob)).has_value());

  runUntilDone(playChallenge(*bob, roomId, *challenge, Hand::plume));
  sync();  // Ana's client sees the play and reveals by itself
  // The reveal is sent in the background after sync returns. Waiting for it to appear is not
  // enough, as it may still be marked Sending; Bob's next sync could then come too early.
  ASSERT_TRUE(kit::runUntil([&] {
    return timeline(*ana).newest([](const Event& e) {
      return e.type() == kChifoumiRevealType && e.status() != matrix::SendStatus::Sending;
    }) != nullptr;
  }));
  sync();
  auto duel = duelIn(*challenge, timeline(*bob));
  ASSERT_TRUE(duel.has_value());
  EXPECT_EQ(duel->launcherHand, Hand::ciseaux);
  EXPECT_EQ(duel->winner(), ana->userId());
  // The key is no longer kept once revealed, and the same play seen again reveals nothing more.
  EXPECT_FALSE(runUntilDone(seals.find(*id, challenge->sealed)).has_value());
  // The counter covers sends by either client, so it is read just before the repeated play and
  // must not move after it.
  int reveals = server->requestCount("rooms/{roomId}/send/{eventType}/{txnId}");
  runUntilDone(autoReveal.onEvent(*answerOf(*challenge, timeline(*ana))));
  EXPECT_EQ(server->requestCount("rooms/{roomId}/send/{eventType}/{txnId}"), reveals);
}
