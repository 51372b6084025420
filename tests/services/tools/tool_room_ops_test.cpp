// The shared tools through the client against the in-process homeserver: what one member sends,
// another reads back with the same readers and folds.

#include "services/tools/tool_room_ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <random>

#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/matrix_error.h"
#include "services/matrix_ops/matrix_ops.h"
#include "services/tools/partavo_money.h"
#include "services/tools/tool_events.h"

using namespace brelo;
using namespace brelo::tools;
using matrix::Client;
using matrix::Event;
using kit::runUntilDone;

namespace {

const char* kToken = "jeton-des-outils";

// The clock the in-process server stamps origin times with.
std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

class ToolRoomOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.registrationTokens = {kToken};
    server = devserver::Server::start(options);
  }
  void TearDown() override {
    clients.clear();
    kit::runPending();
    server->stop();
  }

  Client& newUser(const std::string& stem) {
    clients.push_back(std::make_unique<Client>(nullptr, matrix::ClientOptions{}));
    Client& c = *clients.back();
    runUntilDone(c.checkHomeserver(server->baseUrl()));
    runUntilDone(c.registerAccount(unique(stem), "mot-de-passe-long", kToken));
    return c;
  }

  std::string sharedRoom(Client& a, Client& b) {
    std::string id = runUntilDone(a.createRoom({{"preset", "private_chat"}, {"invite", {b.userId()}}}));
    runUntilDone(b.syncOnce(0));
    runUntilDone(b.joinRoom(id));
    runUntilDone(a.syncOnce(0));
    runUntilDone(b.syncOnce(0));
    return id;
  }

  // The event as another member's client holds it after a sync.
  const Event& seenBy(Client& client, const std::string& roomId, const std::optional<std::string>& id) {
    EXPECT_TRUE(id.has_value());
    runUntilDone(client.syncOnce(0));
    const Event* e = client.room(roomId)->timeline().find(*id);
    EXPECT_NE(e, nullptr);
    return *e;
  }

  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace

TEST_F(ToolRoomOpsTest, PollVotesAndClosing) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = sharedRoom(ana, bob);
  Poll poll{"Où dîner ?", {{"0", "Crêperie"}, {"1", "Pizzeria"}}, false, false, false, false, true};
  auto id = runUntilDone(sendPoll(ana, roomId, poll));
  const Event pollOnBob = seenBy(bob, roomId, id);
  ASSERT_EQ(Poll::fromEvent(pollOnBob), poll);

  runUntilDone(sendVote(bob, pollOnBob, {{"1", 1}}));
  // Bob's own vote counts at once, from its echo on.
  EXPECT_EQ(tallyIn(bob.room(roomId)->timeline(), pollOnBob, poll).voters(), 1);
  runUntilDone(ana.syncOnce(0));
  const Event& pollOnAna = *ana.room(roomId)->timeline().find(*id);
  runUntilDone(closePoll(ana, pollOnAna));
  runUntilDone(bob.syncOnce(0));
  runUntilDone(ana.syncOnce(0));
  auto tally = tallyIn(ana.room(roomId)->timeline(), pollOnAna, poll);
  EXPECT_TRUE(tally.closed);
  EXPECT_EQ(tally.votersFor("1"), std::vector<std::string>{bob.userId()});
  EXPECT_DOUBLE_EQ(tally.share(poll, "1"), 1.0);
}

TEST_F(ToolRoomOpsTest, ChecklistLinesAndTicks) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = sharedRoom(ana, bob);
  Checklist list{"Courses", {{"i0", "pain"}, {"i1", "lait"}}, true};
  auto id = runUntilDone(sendChecklist(ana, roomId, list));
  const Event onBob = seenBy(bob, roomId, id);
  ASSERT_EQ(Checklist::fromEvent(onBob), list);
  runUntilDone(addChecklistItem(bob, onBob, "  œufs "));
  runUntilDone(sendCheck(bob, onBob, "i0", true));
  runUntilDone(removeChecklistItem(bob, onBob, "i1"));
  runUntilDone(ana.syncOnce(0));
  auto state = checklistStateIn(ana.room(roomId)->timeline(), *ana.room(roomId)->timeline().find(*id), list);
  ASSERT_EQ(state.items.size(), 2u);
  EXPECT_EQ(state.items[1].text, "œufs");
  EXPECT_EQ(state.items[1].id[0], 'l');
  EXPECT_EQ(state.checks.at("i0").sender, bob.userId());
}

TEST_F(ToolRoomOpsTest, ExpensesFetchedThroughRelationsSettle) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = sharedRoom(ana, bob);
  Partavo group{"Deauville", "EUR", {{"p0", "Ana", ana.userId()}, {"p1", "Bob", bob.userId()}, {"p2", "Chloé", std::nullopt}}, false};
  auto id = runUntilDone(sendPartavo(ana, roomId, group));
  const Event root = seenBy(bob, roomId, id);
  ASSERT_EQ(Partavo::fromEvent(root), group);

  // 150 expenses of 1 €, shared in thirds: the fetch has to follow the next-batch token past the
  // first page.
  for (int i = 0; i < 150; ++i)
    runUntilDone(sendExpense(bob, root, {newJournalId(), "Café", 1, "EUR", 1, "2026-03-07", "p1", {{"p0", 1}, {"p1", 1}, {"p2", 1}}, false, ""}));
  Expense hotel{newJournalId(), "Hôtel", 200, "CHF", 1.05, "2026-03-08", "p0", {{"p0", 50}, {"p1", 50}}, false, ""};
  runUntilDone(sendExpense(ana, root, hotel));
  // In a group not editable by all, Bob may not change Ana's expense.
  hotel.amount = 1;
  runUntilDone(sendExpense(bob, root, hotel));
  runUntilDone(ops::sendMessage(bob, roomId, {{"msgtype", "m.text"}, {"body", "sans rapport"}}));

  auto events = runUntilDone(fetchExpenseEvents(ana, *ana.room(roomId)->timeline().find(*id)));
  EXPECT_EQ(events.size(), 152u);  // the text message is no relation
  auto expenses = resolveExpenses(group, root.sender(), events);
  ASSERT_EQ(expenses.size(), 151u);
  EXPECT_EQ(expenses[0].title, "Hôtel");
  EXPECT_EQ(expenses[0].amount, 200);
  auto table = balances(group, expenses);
  // The hotel is worth 210 €, paid by Ana, half each. Each coffee's odd cent goes to the first
  // participant: Ana 0.34, Bob and Chloé 0.33.
  EXPECT_EQ(table, (Balances{{"p0", 21000 - 10500 - 150 * 34}, {"p1", 15000 - 150 * 33 - 10500}, {"p2", -150 * 33}}));
  EXPECT_EQ(settle(table), (std::vector<Transfer>{{"p2", "p0", 4950}, {"p1", "p0", 450}}));

  server->injectFault({.endpoint = "rooms/{roomId}/relations/{eventId}/{relType}", .status = 403, .errcode = "M_FORBIDDEN", .count = 1});
  EXPECT_THROW(runUntilDone(fetchExpenseEvents(ana, root)), matrix::MatrixError);
}

TEST_F(ToolRoomOpsTest, JournalDaysFetchedAndFolded) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = sharedRoom(ana, bob);
  Journal journal{"Normandie", "2026-07-01"};
  auto id = runUntilDone(sendJournal(ana, roomId, journal));
  const Event root = seenBy(bob, roomId, id);
  ASSERT_EQ(Journal::fromEvent(root), journal);

  JournalDay first{newJournalId(), 1, "2026-07-01", "Rouen", {{"Cathédrale", PinCategory::monument}}, "Pluie.", false};
  JournalDay second{newJournalId(), 2, std::nullopt, "Étretat", {}, "", false};
  runUntilDone(sendDay(ana, root, first));
  runUntilDone(sendDay(bob, root, second));
  // The later versions must carry later origin times than the ones they replace (two versions
  // in one millisecond are ordered by their random event ids): wait until the server's clock
  // has passed the origin times of the versions already sent.
  std::int64_t sentUntil = 0;
  for (const Event& e : runUntilDone(fetchJournalEvents(bob, root))) sentUntil = std::max(sentUntil, e.originServerTs());
  ASSERT_GT(sentUntil, 0);
  ASSERT_TRUE(kit::runUntil([&] { return wallClockMs() > sentUntil; }));
  first.report = "Soleil.";
  runUntilDone(sendDay(bob, root, first));  // any member edits any day
  runUntilDone(sendDay(ana, root, second.deletion()));

  auto events = runUntilDone(fetchJournalEvents(bob, root));
  EXPECT_EQ(events.size(), 4u);
  auto days = resolveDays(events);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0], first);
}

TEST_F(ToolRoomOpsTest, FetchesReadFiftyPagesAtMostAndDropWhatStaysEncrypted) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = sharedRoom(ana, bob);
  auto id = runUntilDone(sendJournal(ana, roomId, Journal{"Long voyage", std::nullopt}));
  const Event root = seenBy(bob, roomId, id);

  // An event the client cannot decrypt: the journal keeps it (no fold reads it), the expense
  // fetch drops it.
  runUntilDone(ops::sendEvent(bob, roomId,
                              {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}, {"m.relates_to", referenceTo(root.eventId())}},
                              "m.room.encrypted"));
  EXPECT_EQ(runUntilDone(fetchJournalEvents(bob, root)).size(), 1u);
  EXPECT_TRUE(runUntilDone(fetchExpenseEvents(bob, root)).empty());

  // 5,050 related events: the fetch stops after its 50th page of 100.
  for (int i = 0; i < 5049; ++i)
    runUntilDone(ops::sendEvent(bob, roomId, journalDayContent(root.eventId(), {"d" + std::to_string(i), i, std::nullopt, "", {}, "", false}),
                                kJournalDayType));
  const std::string endpoint = "rooms/{roomId}/relations/{eventId}/{relType}";
  int before = server->requestCount(endpoint);
  auto events = runUntilDone(fetchJournalEvents(bob, root));
  EXPECT_EQ(server->requestCount(endpoint) - before, kRelationPages);
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kRelationPages * kRelationPageSize));
  // The server answers newest first: what lies beyond is the oldest, the encrypted event with it.
  EXPECT_EQ(resolveDays(events).size(), events.size());
}
