// The live show's slot and seen set, and the live replay's filter, on an offline client whose
// live events the tests emit themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "event_fixtures.h"
#include "kit/clock.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/store.h"
#include "services/games/game_prefs.h"
#include "services/games/live_show.h"

#include <gtkmm/widget.h>

namespace brelo::games {
namespace {

using testing::message;
using namespace std::chrono_literals;

constexpr const char* kMe = "@moi:brelo.test";
constexpr const char* kFriend = "@ami:brelo.test";

class Item : public LiveShowItem {
 public:
  explicit Item(std::optional<std::string> id) : _id(std::move(id)) {}
  std::optional<std::string> eventId() const override { return _id; }
  std::unique_ptr<Gtk::Widget> build(std::function<void()>) override { return nullptr; }

 private:
  std::optional<std::string> _id;
};

std::shared_ptr<LiveShowItem> item(std::optional<std::string> id) { return std::make_shared<Item>(std::move(id)); }

// A client with a stored session and no server: its user id is known, its live events are ours.
std::unique_ptr<matrix::Client> offlineClient() {
  auto store = std::make_unique<matrix::MemoryStore>();
  store->saveSession({"http://127.0.0.1:9", kMe, "APPAREIL", "jeton"});
  auto client = std::make_unique<matrix::Client>(std::move(store));
  EXPECT_TRUE(client->restoreSession());
  return client;
}

class LiveShowTest : public ::testing::Test {
 protected:
  void SetUp() override { override_ = std::make_unique<kit::ClockOverride>(clock); }
  void TearDown() override {
    show.reset();
    override_.reset();
  }
  std::int64_t now() const { return clock.wallNowMs(); }
  // A wheel-like message ("kind" names it) of `sender`, `ageMs` old.
  matrix::Event fresh(const std::string& id, const std::string& sender = kFriend, std::int64_t ageMs = 1000,
                      const std::string& kind = "tour") {
    return message(id, sender, now() - ageMs, {{"msgtype", "fr.levarlette.test"}, {"body", kind}});
  }
  // Starts the replay with one replay of the messages "tour".
  void start() {
    client = offlineClient();
    kit::runUntilDone(show->init(*client));
    show->foreground = true;
    show->addReplay({[](const matrix::Event& e, const std::string&) { return e.body() == "tour"; },
                     [](matrix::Client&, matrix::Event e, std::string) -> kit::Task<std::shared_ptr<LiveShowItem>> {
                       co_return item(e.eventId());
                     }});
  }
  void emit(const matrix::Event& e) {
    client->timelineEvents.emit(e);
    kit::runPending();
  }
  std::optional<std::string> shownId() const {
    return show->current.value() ? show->current.value()->eventId() : std::nullopt;
  }

  kit::FakeClock clock;
  std::unique_ptr<kit::ClockOverride> override_;
  MemoryGamePrefs prefs;
  std::unique_ptr<LiveShow> show = std::make_unique<LiveShow>(prefs);
  std::unique_ptr<matrix::Client> client;
};

TEST_F(LiveShowTest, ShowingMarksTheEventSeenOnceAndKeepsTheNewest300) {
  int seenChanges = 0;
  auto listener = show->seenCount.addListener([&] { ++seenChanges; });
  // An item that stands for no event marks nothing.
  show->show(item(std::nullopt));
  kit::runPending();
  EXPECT_EQ(show->seenCount.value(), 0);
  EXPECT_EQ(prefs.writes, 0);
  // The same event twice counts once and is stored once.
  show->show(item("$a"));
  show->show(item("$a"));
  kit::runPending();
  EXPECT_EQ(show->seenCount.value(), 1);
  EXPECT_EQ(prefs.lists[LiveShow::kSeenKey], std::vector<std::string>{"$a"});
  for (int i = 0; i < 300; ++i) show->show(item("$" + std::to_string(i)));
  kit::runPending();
  EXPECT_EQ(show->seenCount.value(), 301);
  EXPECT_EQ(seenChanges, 301);
  const std::vector<std::string>& stored = prefs.lists[LiveShow::kSeenKey];
  ASSERT_EQ(stored.size(), 300u);
  EXPECT_EQ(stored.front(), "$0");
  EXPECT_EQ(stored.back(), "$299");
  // The oldest left the disk but not the memory of this run.
  EXPECT_TRUE(show->isSeen("$a"));
  // At the next start, the stored 300 come back and the oldest is forgotten.
  LiveShow next(prefs);
  auto client2 = offlineClient();
  kit::runUntilDone(next.init(*client2));
  EXPECT_FALSE(next.isSeen("$a"));
  EXPECT_TRUE(next.isSeen("$0"));
  EXPECT_TRUE(next.isSeen("$299"));
  EXPECT_EQ(next.seenIds(), stored);
  next.stop();
}

TEST_F(LiveShowTest, OneSlotReplacedAtOnceAndCloseNotifiesOnlyWhenSomethingWasShown) {
  int changes = 0;
  auto listener = show->current.addListener([&] { ++changes; });
  show->close();
  EXPECT_EQ(changes, 0);
  auto first = item("$un");
  auto second = item("$deux");
  show->show(first);
  show->show(second);
  EXPECT_EQ(show->current.value(), second);
  EXPECT_EQ(changes, 2);
  show->close();
  EXPECT_EQ(show->current.value(), nullptr);
  EXPECT_EQ(changes, 3);
  show->close();
  EXPECT_EQ(changes, 3);
  kit::runPending();
}

TEST_F(LiveShowTest, AFailingStoreNeverFailsTheCallerAndInitStillSubscribes) {
  prefs.lists[LiveShow::kSeenKey] = {"$ancien"};
  client = offlineClient();
  kit::runUntilDone(show->init(*client));
  EXPECT_TRUE(show->isSeen("$ancien"));
  prefs.failing = true;
  // A second init replaces the subscription; the unreadable store leaves the set as it was.
  kit::runUntilDone(show->init(*client));
  EXPECT_TRUE(show->isSeen("$ancien"));
  show->show(item("$nouveau"));
  kit::runPending();
  EXPECT_TRUE(show->isSeen("$nouveau"));
  EXPECT_EQ(show->seenCount.value(), 1);
  // Only one subscription follows the client.
  EXPECT_EQ(client->timelineEvents.listenerCount(), 1u);
  show->foreground = true;
  show->addReplay({[](const matrix::Event&, const std::string&) { return true; },
                   [](matrix::Client&, matrix::Event e, std::string) -> kit::Task<std::shared_ptr<LiveShowItem>> {
                     co_return item(e.eventId());
                   }});
  show->close();
  emit(fresh("$vu"));
  EXPECT_EQ(shownId(), "$vu");
}

TEST_F(LiveShowTest, TheFilterDropsWhatIsNotAFriendsFreshUnseenMoment) {
  start();
  struct Case {
    const char* what;
    std::string sender;
    std::int64_t ageMs;
    bool foreground;
    std::string kind;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"my own event", kMe, 1000, true, "tour", false},
      {"window in the background", kFriend, 1000, false, "tour", false},
      {"21 s old", kFriend, 21000, true, "tour", false},
      {"exactly 20 s old", kFriend, 20000, true, "tour", true},
      {"stamped after the local clock", kFriend, -5000, true, "tour", true},
      {"no replay knows it", kFriend, 1000, true, "autre", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show->close();
    show->foreground = c.foreground;
    const std::string id = "$cas" + std::to_string(n++);
    emit(fresh(id, c.sender, c.ageMs, c.kind));
    EXPECT_EQ(shownId().has_value(), c.shown);
    // A dropped event is not marked seen; a shown one is.
    EXPECT_EQ(show->isSeen(id), c.shown);
  }
}

TEST_F(LiveShowTest, TwoFreshEventsTogetherShowTheFirstAndLeaveTheSecondUnseen) {
  start();
  client->timelineEvents.emit(fresh("$premier"));
  client->timelineEvents.emit(fresh("$second"));
  kit::runPending();
  EXPECT_EQ(shownId(), "$premier");
  EXPECT_FALSE(show->isSeen("$second"));
  // A seen event never plays again, even once the slot is free.
  show->close();
  emit(fresh("$premier"));
  EXPECT_EQ(show->current.value(), nullptr);
}

TEST_F(LiveShowTest, AReplayThatWaitsDoesNotTakeTheSlotFromAnItemShownMeanwhile) {
  client = offlineClient();
  kit::runUntilDone(show->init(*client));
  show->foreground = true;
  // The first replay needs a second to verify its event; it comes first in the order.
  show->addReplay({[](const matrix::Event& e, const std::string&) { return e.body() == "lent"; },
                   [](matrix::Client&, matrix::Event e, std::string) -> kit::Task<std::shared_ptr<LiveShowItem>> {
                     co_await kit::sleepFor(1s);
                     co_return item(e.eventId());
                   }});
  emit(fresh("$lent", kFriend, 1000, "lent"));
  EXPECT_EQ(show->current.value(), nullptr);
  auto picker = item(std::nullopt);
  show->show(picker);
  clock.advance(2s);
  kit::runPending();
  EXPECT_EQ(show->current.value(), picker);
  EXPECT_FALSE(show->isSeen("$lent"));
  // Without competition the verified item is shown.
  show->close();
  emit(fresh("$lent2", kFriend, 1000, "lent"));
  clock.advance(2s);
  kit::runPending();
  EXPECT_EQ(shownId(), "$lent2");
  // A replay under way ends with the subscription: nothing shows after `stop`.
  show->close();
  emit(fresh("$lent3", kFriend, 1000, "lent"));
  show->stop();
  clock.advance(2s);
  kit::runPending();
  EXPECT_EQ(show->current.value(), nullptr);
}

}  // namespace
}  // namespace brelo::games
