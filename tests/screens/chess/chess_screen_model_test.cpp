// The chess screen's model against the in-process homeserver, without a display: the pending
// move while it is sent and when its send fails, what a member who doesn't play sees and may do,
// draw proposals, and the search for a challenge far back in the room's history.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <thread>

#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/task_scope.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "screens/chess/chess_screen_model.h"
#include "services/games/chess_service.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo {
namespace {

using kit::runUntil;
using kit::runUntilDone;
using matrix::Client;

class ChessScreenModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.registrationTokens = {"jeton"};
    server = devserver::Server::start(options);
    ana = &newUser("ana", "Ana");
    bob = &newUser("bob", "Bob");
    zoe = &newUser("zoe", "Zoé");
    roomId = runUntilDone(ana->createRoom({{"preset", "private_chat"}, {"invite", {bob->userId(), zoe->userId()}}}));
    for (Client* c : {bob, zoe}) {
      ASSERT_TRUE(runUntil([&] { return c->room(roomId) != nullptr; }, 30000));
      runUntilDone(c->joinRoom(roomId));
    }
    ASSERT_TRUE(runUntil(
        [&] {
          const matrix::Room* r = ana->room(roomId);
          return r && r->memberMembership(bob->userId()) == matrix::Membership::Join &&
                 r->memberMembership(zoe->userId()) == matrix::Membership::Join;
        },
        30000));
  }
  void TearDown() override {
    models.clear();
    for (auto& c : clients) c->stopSync();
    scope.reset();
    clients.clear();
    kit::runPending();
    server->stop();
  }
  Client& newUser(const std::string& stem, const std::string& name) {
    static std::mt19937 rng{std::random_device{}()};
    clients.push_back(std::make_unique<Client>());
    Client& c = *clients.back();
    runUntilDone(c.checkHomeserver(server->baseUrl()));
    runUntilDone(c.registerAccount(stem + std::to_string(rng() % 1000000), "mot-de-passe-long", "jeton"));
    runUntilDone(c.setDisplayName(name));
    c.startSync();
    return c;
  }
  // The model of `who`'s screen on `challenge`, loaded.
  ChessScreenModel& open(Client& who, const std::string& challenge) {
    models.push_back(std::make_unique<ChessScreenModel>(who, roomId, challenge));
    ChessScreenModel& m = *models.back();
    scope->spawn(m.load(), "chargement");
    return m;
  }
  const matrix::Event& challengeOn(Client& who, const std::string& id) {
    EXPECT_TRUE(runUntil([&] { return who.room(roomId)->timeline().find(id) != nullptr; }, 30000));
    return *who.room(roomId)->timeline().find(id);
  }
  void move(Client& who, const std::string& challenge, std::int64_t ply, const std::string& uci) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // ordered by origin time
    runUntilDone(games::sendChessMove(who, challengeOn(who, challenge), ply, uci, uci));
  }
  void action(Client& who, const std::string& challenge, const std::string& what) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    runUntilDone(games::sendChessAction(who, challengeOn(who, challenge), what));
  }
  static std::size_t played(const ChessScreenModel& m) { return m.state() ? m.state()->moves().size() : 0; }

  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<Client>> clients;
  std::unique_ptr<kit::TaskScope> scope = std::make_unique<kit::TaskScope>();
  std::vector<std::unique_ptr<ChessScreenModel>> models;
  Client* ana = nullptr;
  Client* bob = nullptr;
  Client* zoe = nullptr;
  std::string roomId;
};

TEST_F(ChessScreenModelTest, AMoveIsShownWhileSentAndTakenBackWhenItsSendFails) {
  auto id = runUntilDone(games::sendChessChallenge(*ana, roomId, bob->userId(), true));
  ASSERT_TRUE(id);
  ChessScreenModel& m = open(*ana, *id);
  ASSERT_TRUE(runUntil([&] { return m.state().has_value(); }, 30000));
  EXPECT_EQ(m.status(), "À toi de jouer");

  // Held by the server: the move shows at once, the turn has passed, taps do nothing.
  server->injectFault({.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}", .kind = devserver::Fault::Kind::Hold});
  EXPECT_EQ(m.tap("e2").kind, ChessTap::none);
  ASSERT_EQ(m.selected(), std::optional<std::string>("e2"));
  ChessTap tap = m.tap("e4");
  ASSERT_EQ(tap.kind, ChessTap::play);
  std::optional<std::optional<std::string>> outcome;
  auto playing = [](ChessScreenModel& model, std::string uci,
                    std::optional<std::optional<std::string>>& out) -> kit::Task<void> {
    out = co_await model.play(std::move(uci));
  };
  scope->spawn(playing(m, tap.uci, outcome), "coup");
  ASSERT_TRUE(runUntil([&] { return server->heldCount() == 1; }, 30000));
  EXPECT_TRUE(m.sending());
  EXPECT_EQ(played(m), 1u);
  EXPECT_EQ(m.board().lastTo, std::optional<std::string>("e4"));
  EXPECT_EQ(m.status(), "Bob réfléchit…");
  EXPECT_FALSE(m.boardTakesTaps());
  EXPECT_EQ(m.tap("d7").kind, ChessTap::none);
  EXPECT_FALSE(m.selected().has_value());
  server->clearFaults();
  server->releaseHeld();
  ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }, 30000));
  EXPECT_EQ(*outcome, std::nullopt);
  // The timeline holds the move: nothing pending any more, the move stays.
  ASSERT_TRUE(runUntil([&] { return !m.pending() && !m.sending(); }, 30000));
  EXPECT_EQ(played(m), 1u);

  // Bob answers; Ana's next move is refused by the server: the board shows the position before it
  // again and Ana may play again.
  move(*bob, *id, 1, "e7e5");
  ASSERT_TRUE(runUntil([&] { return played(m) == 2 && m.boardTakesTaps(); }, 30000));
  const std::string before = m.state()->position().fen();
  server->injectFault({.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}",
                       .status = 403,
                       .errcode = "M_FORBIDDEN",
                       .count = 1});
  m.tap("g1");
  ASSERT_EQ(m.tap("f3").kind, ChessTap::play);
  auto failure = runUntilDone(m.play("g1f3"));
  ASSERT_TRUE(failure.has_value());
  kit::runPending();
  EXPECT_FALSE(m.pending().has_value());
  EXPECT_FALSE(m.sending());
  EXPECT_EQ(m.state()->position().fen(), before);
  EXPECT_EQ(m.status(), "À toi de jouer");
  EXPECT_TRUE(m.boardTakesTaps());
  // The failed send leaves no move behind on any screen of this client.
  games::ChessState rebuilt = games::ChessState::of(challengeOn(*ana, *id), *m.game(), ana->room(roomId)->timeline());
  EXPECT_EQ(rebuilt.moves().size(), 2u);
  m.tap("g1");
  ASSERT_EQ(m.tap("f3").kind, ChessTap::play);
  EXPECT_EQ(runUntilDone(m.play("g1f3")), std::nullopt);
  ASSERT_TRUE(runUntil([&] { return !m.pending() && played(m) == 3; }, 30000));
  EXPECT_EQ(m.moveList(), "1. e4 e5  2. Nf3");
}

TEST_F(ChessScreenModelTest, AMemberWhoDoesNotPlayWatchesAndIsIgnored) {
  auto id = runUntilDone(games::sendChessChallenge(*ana, roomId, bob->userId(), false));  // Ana black
  ASSERT_TRUE(id);
  ChessScreenModel& watcher = open(*zoe, *id);
  ChessScreenModel& black = open(*ana, *id);
  ChessScreenModel& white = open(*bob, *id);
  ASSERT_TRUE(runUntil([&] { return watcher.state() && black.state() && white.state(); }, 30000));
  EXPECT_FALSE(watcher.seenFromBlack());
  EXPECT_TRUE(black.seenFromBlack());
  EXPECT_EQ(watcher.bottomRow().label, "Bob");
  EXPECT_EQ(watcher.topRow().label, "Ana");
  EXPECT_EQ(black.bottomRow().label, "Ana (toi)");
  EXPECT_EQ(watcher.status(), "Bob réfléchit…");
  EXPECT_FALSE(watcher.showsActions());
  EXPECT_FALSE(watcher.boardTakesTaps());
  EXPECT_EQ(watcher.tap("e2").kind, ChessTap::none);
  EXPECT_FALSE(watcher.selected().has_value());
  EXPECT_TRUE(white.bottomRow().toMove);
  EXPECT_FALSE(white.topRow().toMove);

  // Bob proposes a draw: the watcher sees the proposal; its acceptance changes nothing.
  ASSERT_EQ(runUntilDone(white.action("draw_offer")), std::nullopt);
  ASSERT_TRUE(runUntil([&] { return watcher.drawOfferText().has_value(); }, 30000));
  EXPECT_EQ(*watcher.drawOfferText(), "Bob propose la nulle");
  EXPECT_FALSE(white.drawOfferText().has_value());
  EXPECT_TRUE(white.myDrawOfferPending());  // "Nulle proposée", disabled
  ASSERT_TRUE(runUntil([&] { return black.drawOfferText().has_value(); }, 30000));
  EXPECT_FALSE(black.myDrawOfferPending());  // Ana's own button stays enabled
  ASSERT_EQ(runUntilDone(watcher.action("draw_accept")), std::nullopt);
  // Ana's own proposal while Bob's is pending changes nothing either.
  ASSERT_EQ(runUntilDone(black.action("draw_offer")), std::nullopt);
  move(*bob, *id, 0, "d2d4");  // a marker the others wait for: the proposer's move keeps it
  for (ChessScreenModel* m : {&watcher, &black, &white}) {
    ASSERT_TRUE(runUntil([&] { return played(*m) == 1; }, 30000));
    EXPECT_FALSE(m->over());
    EXPECT_EQ(m->state()->drawOfferBy(), bob->userId());
  }
  // Ana accepts: the game ends the same for all three.
  ASSERT_EQ(runUntilDone(black.action("draw_accept")), std::nullopt);
  for (ChessScreenModel* m : {&watcher, &black, &white}) {
    ASSERT_TRUE(runUntil([&] { return m->over(); }, 30000));
    EXPECT_EQ(m->status(), "Nulle d’un commun accord");
    EXPECT_FALSE(m->showsActions());
    EXPECT_FALSE(m->drawOfferText().has_value());
  }
}

TEST_F(ChessScreenModelTest, AChallengeFarBackIsSearchedThirtyPagesDeepAtMost) {
  // Challenge A, 3,000 messages, challenge B, 350 messages: B is found with one page beyond the
  // first 300 events; A lies beyond 300 + 30 × 100 and is never found.
  auto a = runUntilDone(games::sendChessChallenge(*ana, roomId, bob->userId(), true));
  ASSERT_TRUE(a);
  auto fill = [&](int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(runUntilDone(ops::sendMessage(*bob, roomId, {{"msgtype", "m.text"}, {"body", std::to_string(i)}})));
  };
  ASSERT_NO_FATAL_FAILURE(fill(3000));
  auto b = runUntilDone(games::sendChessChallenge(*ana, roomId, bob->userId(), true));
  ASSERT_TRUE(b);
  ASSERT_NO_FATAL_FAILURE(fill(350));
  // A client that joins now has none of it loaded.
  Client& late = newUser("tardif", "Tardif");
  runUntilDone(ana->invite(roomId, late.userId()));
  ASSERT_TRUE(runUntil([&] { return late.room(roomId) != nullptr; }, 30000));
  runUntilDone(late.joinRoom(roomId));
  ASSERT_TRUE(runUntil([&] { return late.room(roomId)->timeline().remoteCount() > 0; }, 30000));

  ChessScreenModel& near = open(late, *b);
  ASSERT_TRUE(runUntil([&] { return near.game().has_value(); }, 60000));
  EXPECT_LE(near.historyRequests(), 2);
  EXPECT_EQ(near.status(), "Ana réfléchit…");

  ChessScreenModel& far = open(late, *a);
  ASSERT_TRUE(runUntil([&] { return far.historyRequests() == ChessScreenModel::kHistoryPages; }, 120000));
  kit::runPending();
  EXPECT_FALSE(far.game().has_value());  // the loader stays
  EXPECT_FALSE(far.state().has_value());
  EXPECT_EQ(far.tap("e2").kind, ChessTap::none);
}

}  // namespace
}  // namespace brelo
