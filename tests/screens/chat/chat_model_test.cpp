// The conversation's model without a display, against a homeserver whose answers each test
// writes and on a fake clock: the first load and its rows, the history loaders, the away count,
// the read marker, the search of a jump with its highlight, and the floating day label.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "scripted_server.h"
#include "screens/chat/chat_model.h"

namespace brelo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using matrix::testing::member;
using matrix::testing::rawState;
using matrix::testing::reaction;
using matrix::testing::ScriptedAnswer;
using matrix::testing::ScriptedRequest;
using matrix::testing::ScriptedServer;
using matrix::testing::text;

// Drives ChatModel on a real matrix::Client whose server is scripted and whose clock is fake. A
// test calls sync() to put events in the room, then open() to build the model and wait for its
// first load; later sync() calls deliver live events to the open model. The handlers and links
// record what the model asks for (pages, limits, read markers, keys), and the tests compare those
// records with the rows. Timers move only when the fake clock is advanced, while server answers
// need the main loop to turn, so many waits do one or both.
const std::string kMe = "@moi:s";
const std::string kRoom = "!r:s";
// In milliseconds, like the event timestamps it is added to.
constexpr std::int64_t kDay = 24 * 3600 * 1000;
constexpr std::int64_t kStart = 1'700'000'000'000;  // the oldest event's time

// Reads one parameter without percent-decoding it, and gives "" when it is absent. The name is
// compared only at the start of each part: for "limit" in "from=t1&limit=30", the first part ends
// at 7, the next starts at 8 and matches, and the value is the 2 characters from 14, "30".
std::string queryValue(const std::string& query, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t at = 0; at < query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    if (query.compare(at, key.size(), key) == 0) return query.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return {};
}

class ChatModelTest : public ::testing::Test {
 protected:
  // Answers everything but /sync, which sync() sets up itself because its content changes with
  // each call.
  void SetUp() override {
    server.on("/versions", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"versions", {"v1.11"}}}); });
    server.on("/filter", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"filter_id", "f1"}}); });
    server.on("/read_markers", [this](const ScriptedRequest& r) {
      markers.push_back(json::parse(r.body).value("m.fully_read", ""));
      return ScriptedAnswer::json(json::object());
    });
    // Carl has left, so he is here to be filtered out of the members offered for mentions.
    server.on("/members", [](const ScriptedRequest&) {
      return ScriptedAnswer::json({{"chunk", json::array({member("$me", kMe, "join", "Moi"),
                                                          member("$a", "@alice:s", "join", "Alice"),
                                                          member("$c", "@carl:s", "leave", "Carl")})}});
    });
    // Older history in pages of ten, newest first: "t0" → $old29 … $old20, "t1" → $old19 …,
    // "t2" → $old9 … $old0, "t3" → nothing more.
    server.on("/messages", [this](const ScriptedRequest& r) {
      const std::string from = queryValue(r.query, "from");
      pages.push_back(from);
      limits.push_back(queryValue(r.query, "limit"));
      if (from == failPage) return ScriptedAnswer::json({{"errcode", "M_UNKNOWN"}, {"error", "en panne"}}, 500);
      // Tokens are "t" and one digit; anything else counts as page 9, which answers like the end
      // of history.
      const int page = from.size() == 2 && from[0] == 't' ? from[1] - '0' : 9;
      json chunk = json::array();
      if (page < 3)
        for (int i = 29 - page * 10; i > 19 - page * 10; --i) chunk.push_back(old(i));
      json answer = {{"chunk", chunk}, {"start", from}};
      // A page without "end" is the start of the room. The page for "t2" holds the last events but
      // still names "t3", so a full walk takes a fourth request that comes back empty.
      if (page < 3) answer["end"] = "t" + std::to_string(page + 1);
      return ScriptedAnswer::json(answer);
    });
  }
  // The model goes before the client it was built on. Requests still held are then failed and the
  // loop is turned, so that pending work ends while the fixture's fields still exist. The history
  // test also calls this between its cases.
  void TearDown() override {
    model.reset();
    client.reset();
    server.failHeld();
    kit::runPending();
  }

  // Four missives a day: $old29 falls 7.25 days after kStart, well before the live events that the
  // paging tests place at day 30 and later.
  static json old(int i) { return text("$old" + std::to_string(i), "@alice:s", "ancienne " + std::to_string(i), kStart + i * kDay / 4); }

  // A restored client that has synced the room with `live` (oldest first); `limited` leaves
  // older history on the server.
  void sync(json live, bool limited = true, bool direct = false) {
    // The client is built on the first call only, from a saved session and so without a login.
    // Later calls feed the same client, and so the open model.
    if (!client) {
      auto store = std::make_unique<matrix::MemoryStore>();
      store->saveSession(matrix::StoredSession{server.baseUrl(), kMe, "DEVICE", "token"});
      matrix::ClientOptions options;
      options.clock = &clock;
      client = std::make_unique<matrix::Client>(std::move(store), options);
      ASSERT_TRUE(client->restoreSession());
    }
    json room = {{"timeline", {{"events", std::move(live)}, {"limited", limited}}}};
    // "t0" ties the sync to the /messages script: it is the token from which paging back starts.
    if (limited) room["timeline"]["prev_batch"] = "t0";
    // The room's state goes out with the first sync only. A test that drops the client must also
    // set syncs to 0, or the new client would get a room without its members.
    if (syncs == 0)
      room["state"] = {{"events", json::array({rawState("$create", "m.room.create", "", kMe, {{"room_version", "10"}}),
                                               member("$me", kMe, "join", "Moi"),
                                               member("$a", "@alice:s", "join", "Alice")})}};
    json answer = matrix::testing::joinedSync("s" + std::to_string(++syncs), kRoom, room);
    if (direct)
      answer["account_data"] = {{"events", json::array({{{"type", "m.direct"}, {"content", {{"@alice:s", {kRoom}}}}}})}};
    // The answer is dumped now and captured by value, since the handler outlives this call.
    server.on("/sync", [body = answer.dump()](const ScriptedRequest&) { return ScriptedAnswer{200, body, {}, false}; });
    kit::runUntilDone(client->syncOnce(0));
  }

  // The links read the fixture's fields at the moment they are called, so a test can change hidden
  // or foreground after opening. The listener is attached before start(), so changed also counts
  // the notifications of the first load.
  void open() {
    ChatModel::Links links;
    links.hidden = [this](const matrix::Event& e) { return hidden.count(e.eventId()) > 0; };
    links.askKeys = [this](const matrix::Room&, const std::vector<matrix::Event>& events, bool) {
      asked.push_back(events.size());
    };
    links.inForeground = [this] { return foreground; };
    model = std::make_unique<ChatModel>(*client, kRoom, std::move(links), clock);
    changes = model->changed().addListener([this] { ++changed; });
    model->start();
    ASSERT_TRUE(spin([&] { return model->loaded(); }));
  }

  std::vector<std::string> rowIds() {
    std::vector<std::string> ids;
    for (const matrix::Event& e : model->rows()) ids.push_back(e.eventId());
    return ids;
  }
  bool spin(const std::function<bool()>& done) { return kit::runUntil(done, 3000); }
  // Moves the fake clock on until `done` (the loaders wait on it between their requests).
  bool advanceUntil(const std::function<bool()>& done) {
    // At most 200 steps of 100 ms, so 20 seconds of fake time. Going in small steps lets a loader
    // send a request, get its answer and set its next delay before the clock moves again.
    for (int i = 0; i < 200 && !done(); ++i) {
      clock.advance(100ms);
      // A condition that is never true makes this a plain wait during which the loop turns and
      // answers can arrive.
      kit::runUntil([] { return false; }, 5);
    }
    return done();
  }

  ScriptedServer server;
  kit::FakeClock clock;
  std::unique_ptr<matrix::Client> client;
  std::unique_ptr<ChatModel> model;
  kit::ListenerHandle changes;
  int changed = 0;
  int syncs = 0;
  std::set<std::string> hidden;
  // One entry for each time keys were asked for: the number of events handed over.
  std::vector<std::size_t> asked;
  bool foreground = true;
  std::vector<std::string> markers, pages, limits;
  std::string failPage;
};

TEST_F(ChatModelTest, FirstLoadListsMissivesNewestFirstWithoutChildrenOrHiddenOnes) {
  sync(json::array({text("$a1", "@alice:s", "un", kStart + 40 * kDay), text("$m1", kMe, "deux", kStart + 40 * kDay + 1),
                    reaction("$r1", "@alice:s", "$m1", "👍", kStart + 40 * kDay + 2),
                    text("$gone", "@alice:s", "masquée", kStart + 40 * kDay + 3),
                    text("$m2", kMe, "trois", kStart + 40 * kDay + 4)}),
       /*limited=*/false);
  // Set before open(), so that the first load already leaves it out. Of the five events, the
  // reaction and this one give no row, which leaves three.
  hidden = {"$gone"};
  open();
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"$m2", "$m1", "$a1"}));
  EXPECT_EQ(asked, (std::vector<std::size_t>{5}));  // every loaded event, the reaction too
  EXPECT_TRUE(model->flagsOf(0).isMine);
  EXPECT_FALSE(model->flagsOf(2).isMine);
  EXPECT_EQ(model->indexOf("$a1"), 2u);
  EXPECT_FALSE(model->indexOf("$gone"));
  // Nothing older on the server: no request, and the loader ends at once.
  ASSERT_TRUE(advanceUntil([&] { return model->historyComplete(); }));
  EXPECT_TRUE(pages.empty());
  // The members for mentions: joined, not me.
  ASSERT_TRUE(spin([&] { return !model->members().empty(); }));
  EXPECT_EQ(model->members(), (std::vector<std::string>{"@alice:s"}));
}

TEST_F(ChatModelTest, HistoryLoadersWalkBackToTheStartOrStopAtAFailure) {
  struct Case {
    std::string failPage;
    std::vector<std::string> pages;
    std::size_t rows;
  };
  // The row counts include the two live missives: 30 + 2 when history is walked to its start, 10 +
  // 2 when the second page fails.
  for (const Case& c : {Case{"", {"t0", "t1", "t2", "t3"}, 32}, Case{"t1", {"t0", "t1"}, 12}}) {
    SCOPED_TRACE("failing page: " + c.failPage);
    // The fixture is reused within one test: the listener is let go, the old model and client are
    // destroyed, and the counters are cleared so that sync() builds a new client and sends the
    // room's state again.
    changes.reset();
    TearDown();
    pages.clear();
    syncs = 0;
    failPage = c.failPage;
    sync(json::array({text("$n0", "@alice:s", "a", kStart + 30 * kDay), text("$n1", kMe, "b", kStart + 31 * kDay)}));
    bool sawRunning = false;
    open();
    // A request may start and end between two checks of the test, so a listener notes whether one
    // was ever seen running.
    auto running = model->changed().addListener([&] { sawRunning |= model->requestingHistory(); });
    // Few missives: one page at once, before the whole-history loader's delay.
    ASSERT_TRUE(spin([&] { return pages.size() == 1 && !model->requestingHistory(); }));
    // historyComplete() also turns true after the failed page, so here it means that the loader
    // has stopped, not that all of history is loaded.
    ASSERT_TRUE(advanceUntil([&] { return model->historyComplete(); }));
    EXPECT_EQ(pages, c.pages);
    EXPECT_FALSE(model->requestingHistory());
    model->refresh();
    EXPECT_EQ(model->rows().size(), c.rows);
    EXPECT_EQ(model->rows().back().eventId(), c.failPage.empty() ? "$old0" : "$old20");
    EXPECT_TRUE(sawRunning);
  }
}

TEST_F(ChatModelTest, ScrollNearTheTopAsksOnePageAtATime) {
  json live = json::array();
  for (int i = 0; i < 40; ++i) live.push_back(text("$n" + std::to_string(i), "@alice:s", "x", kStart + 30 * kDay + i));
  sync(live);
  open();
  kit::runUntil([] { return false; }, 50);
  EXPECT_TRUE(pages.empty());  // enough missives: nothing asked before the loader's delay
  // Offsets count from the newest end, so the top of the history is at 10000: 5000 is halfway,
  // while 9750 is 250 from the top and close enough to ask.
  model->scrolled(5000, 10000);
  kit::runUntil([] { return false; }, 50);
  EXPECT_TRUE(pages.empty());  // far from the top
  model->scrolled(9750, 10000);
  model->scrolled(9800, 10000);  // while the first page runs
  ASSERT_TRUE(spin([&] { return !model->requestingHistory() && pages.size() == 1; }));
  // The model asks for 30 although the scripted server hands out ten at a time; a single entry
  // shows that the second scroll asked for nothing.
  EXPECT_EQ(limits, (std::vector<std::string>{"30"}));
}

TEST_F(ChatModelTest, AwayCountTakesOthersMissivesInFrontOfTheUserOnly) {
  sync(json::array({text("$n0", "@alice:s", "a", kStart)}), false);
  open();
  int overlays = 0;
  auto told = model->overlaysChanged().addListener([&] { ++overlays; });

  // One sync for each event, so that each arrival meets the scroll position and foreground state
  // of that moment.
  auto arrive = [&](json event) { sync(json::array({std::move(event)}), false); };
  arrive(text("$near", "@alice:s", "au plus près", kStart + 1));
  EXPECT_EQ(model->newWhileAway(), 0);  // at the newest end: nothing to count

  // One past the threshold is enough to count as away.
  model->scrolled(chat::kAwayOffset + 1, 10000);
  EXPECT_TRUE(model->awayFromLatest());
  EXPECT_EQ(overlays, 1);
  arrive(text("$x1", "@alice:s", "une", kStart + 2));
  arrive(text("$mine", kMe, "de moi", kStart + 3));
  arrive(reaction("$r", "@alice:s", "$x1", "👍", kStart + 4));
  foreground = false;
  arrive(text("$x2", "@alice:s", "dans le dos", kStart + 5));
  foreground = true;
  arrive(text("$x3", "@alice:s", "deux", kStart + 6));
  // $x1 and $x3 count. The user's own missive, the reaction and $x2, which came while the chat was
  // not in front, do not.
  EXPECT_EQ(model->newWhileAway(), 2);
  // One notification for moving away and one for each of the two counted missives; the three
  // ignored arrivals sent none.
  EXPECT_EQ(overlays, 3);

  model->scrolled(chat::kAwayOffset + 50, 10000);  // still away: the count stays
  EXPECT_EQ(model->newWhileAway(), 2);
  // Back at the newest end the count is cleared, not merely hidden.
  model->scrolled(0, 10000);
  EXPECT_FALSE(model->awayFromLatest());
  EXPECT_EQ(model->newWhileAway(), 0);
}

TEST_F(ChatModelTest, ReadMarkerGoesOncePerEventWhileInFront) {
  sync(json::array({text("$n0", "@alice:s", "a", kStart), text("$n1", "@alice:s", "b", kStart + 1)}), false);
  // Opening the room while it is not in front must send no marker, even though missives are
  // loaded.
  foreground = false;
  open();
  kit::runUntil([] { return false; }, 50);
  EXPECT_TRUE(markers.empty());
  foreground = true;
  model->markRead();
  ASSERT_TRUE(spin([&] { return markers.size() == 1; }));
  EXPECT_EQ(markers[0], "$n1");
  EXPECT_EQ(model->lastReadMarker(), "$n1");
  // $n1 is already marked, so this call must send nothing; a repeat would show up in the final
  // list as a third entry.
  model->markRead();
  sync(json::array({text("$n2", "@alice:s", "c", kStart + 2)}), false);  // marks it as it arrives
  ASSERT_TRUE(spin([&] { return markers.size() == 2; }));
  // Leaves time for an unwanted extra marker to reach the server before the list is compared.
  kit::runUntil([] { return false; }, 50);
  EXPECT_EQ(markers, (std::vector<std::string>{"$n1", "$n2"}));
}

TEST_F(ChatModelTest, SeekPagesBackToTheMissiveAndItsHighlightFades) {
  json live = json::array();
  for (int i = 0; i < 40; ++i) live.push_back(text("$n" + std::to_string(i), "@alice:s", "x", kStart + 30 * kDay + i));
  sync(live);
  open();
  int afterPages = 0;
  // Stands in for the caller's work after each page. The coroutine reads its captures from the
  // lambda object, so that object must outlive the task; a named local does.
  auto refresh = [&]() -> kit::Task<void> {
    ++afterPages;
    model->refresh();
    co_return;
  };
  const auto found = kit::runUntilDone(model->seek("$old15", refresh));
  ASSERT_TRUE(found);
  EXPECT_EQ(model->rows()[*found].eventId(), "$old15");
  // $old15 is in the second page, $old19 to $old10, so the search stops there without asking for
  // "t2", and refresh has run twice.
  EXPECT_EQ(pages, (std::vector<std::string>{"t0", "t1"}));
  EXPECT_EQ(afterPages, 2);
  // A missive that is nowhere: history walked to its start, then none.
  EXPECT_FALSE(kit::runUntilDone(model->seek("$nowhere", refresh)));
  EXPECT_EQ(pages.back(), "t3");

  model->highlight("$old15");
  // The index found earlier still holds after the second search: rows run from newest to oldest,
  // so the older pages were added behind it.
  EXPECT_TRUE(model->isHighlighted(model->rows()[*found]));
  // Stops one millisecond short, so the next advance tests the exact moment at which the highlight
  // ends.
  clock.advance(ChatModel::kHighlightShown - 1ms);
  EXPECT_TRUE(model->highlighted());
  const int before = changed;
  clock.advance(1ms);
  EXPECT_FALSE(model->highlighted());
  EXPECT_EQ(changed, before + 1);  // the rows are drawn again without it
}

TEST_F(ChatModelTest, DayLabelShowsTheOldestRowInViewThenHides) {
  sync(json::array({text("$d1", "@alice:s", "a", kStart), text("$d2", "@alice:s", "b", kStart + 3 * kDay)}), false);
  open();
  // Row 0 is the newest, $d2, three days after $d1.
  model->showDayOf(0);
  ASSERT_TRUE(model->stickyDay());
  EXPECT_EQ(*model->stickyDay(), chat::localDayOf(kStart + 3 * kDay));
  EXPECT_TRUE(model->stickyVisible());
  clock.advance(ChatModel::kStickyDayShown - 100ms);
  model->showDayOf(7);  // past the oldest row: the oldest row's day; the timer starts again
  EXPECT_EQ(*model->stickyDay(), chat::localDayOf(kStart));
  clock.advance(ChatModel::kStickyDayShown - 100ms);
  // 2 × kStickyDayShown − 200 ms have passed since the first call; the label can still be visible
  // only because the second call restarted the timer.
  EXPECT_TRUE(model->stickyVisible());
  clock.advance(100ms);
  EXPECT_FALSE(model->stickyVisible());
  model->showDayOf(std::nullopt);  // nothing in view
  EXPECT_FALSE(model->stickyDay());
  EXPECT_FALSE(model->stickyVisible());
}

}  // namespace
}  // namespace brelo
