// Lifetimes of waiting tasks: owner scopes, the timeout race, and a task destroyed while it
// waits in each awaitable of the kit. Run under AddressSanitizer, a resumption of a destroyed
// frame or a write into one fails here.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/completer.h"
#include "kit/gio.h"
#include "kit/main_loop.h"
#include "kit/soup.h"
#include "kit/task.h"
#include "hook_recorder.h"
#include "kit/task_scope.h"
#include "kit/worker.h"

namespace brelo::kit {
namespace {

using namespace std::chrono_literals;

// Lets the main context dispatch what is ready, including what arrives within `ms`.
void settle(int ms = 20) {
  runUntil([] { return false; }, ms);
}

// ---------------------------------------------------------------------------------------------
// withTimeout owns its inner task.

TEST(WithTimeout, DestroyingTheWaiterDestroysTheInnerTaskAndItsTimer) {
  FakeClock clock;
  const auto baseline = detail::liveFrames();
  bool resumed = false;
  Completer<int> never;
  {
    auto waiter = [](FakeClock& c, Completer<int> inner, bool& flag) -> Task<void> {
      auto wait = [](Completer<int> done) -> Task<int> { co_return co_await done.wait(); };
      co_await withTimeout(wait(inner), 5s, c);
      flag = true;
    }(clock, never, resumed);
    TaskScope scope;
    scope.spawn(std::move(waiter));
    EXPECT_GT(detail::liveFrames(), baseline);
  }  // the scope ends while the race waits
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(10s);  // before, the deadline resumed the destroyed frame here
  never.complete(1);
  settle();
  EXPECT_FALSE(resumed);
  EXPECT_EQ(detail::liveFrames(), baseline) << "no frame of the race is left";
}

TEST(WithTimeout, ALateInnerTaskIsDestroyedAtTheDeadline) {
  FakeClock clock;
  const auto baseline = detail::liveFrames();
  bool innerResumed = false;
  std::optional<std::string> outcome;
  std::weak_ptr<int> innerAlive;
  {
    // The inner task holds a copy of its completer: before, that copy kept it waiting forever.
    Completer<void> pending;
    auto inner = [](Completer<void> done, bool& flag, std::shared_ptr<int> marker) -> Task<void> {
      co_await done.wait();
      flag = true;
    };
    auto marker = std::make_shared<int>(0);
    innerAlive = marker;
    spawn(
        [&, task = inner(pending, innerResumed, marker)]() mutable -> Task<void> {
          try {
            co_await withTimeout(std::move(task), 2s, clock);
            outcome = "value";
          } catch (const TimeoutError&) {
            outcome = "timeout";
          }
        },
        "race");
  }
  clock.advance(2s);
  EXPECT_EQ(outcome, "timeout");
  EXPECT_TRUE(innerAlive.expired()) << "the late task's frame went at the deadline";
  settle();
  EXPECT_FALSE(innerResumed);
  EXPECT_EQ(detail::liveFrames(), baseline);
}

// ---------------------------------------------------------------------------------------------
// Task scopes.

TEST(TaskScope, EndingDestroysWaitingTasksAndReportsOnlyRealFailures) {
  FakeClock clock;
  HookRecorder hook;
  const auto baseline = detail::liveFrames();
  std::vector<std::string> log;
  {
    TaskScope scope;
    scope.spawn(
        [&]() -> Task<void> {
          co_await sleepFor(1s, clock);
          log.push_back("un");
          co_await sleepFor(1s, clock);
          log.push_back("deux");  // the owner is gone by then: never runs
        },
        "attente");
    scope.spawn(
        [&]() -> Task<void> {
          co_await sleepFor(500ms, clock);
          throw std::runtime_error("panne");
        },
        "échec");
    scope.spawn([&]() -> Task<void> {
      co_await sleepFor(500ms, clock);
      throw Cancelled();
    });
    scope.spawn([&]() -> Task<void> {
      log.push_back("tout de suite");
      co_return;
    });
    EXPECT_EQ(scope.size(), 3u) << "a task done at once leaves the scope";
    clock.advance(1s);
    EXPECT_EQ(scope.size(), 1u);
  }
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"tout de suite", "un"}));
  EXPECT_EQ(hook.reports, std::vector<std::string>{"échec: panne"});
  EXPECT_EQ(detail::liveFrames(), baseline);

  TaskScope ended;
  ended.end();
  bool ran = false;
  ended.spawn([&]() -> Task<void> {
    ran = true;
    co_return;
  });
  EXPECT_FALSE(ran) << "an ended scope starts nothing";
}

// The owner ends while one of its own tasks runs (it closed its screen): that task runs on to
// its next wait and goes there; the others go at the same moment, not before.
TEST(TaskScope, ATaskThatEndsItsOwnerRunsToItsNextWait) {
  FakeClock clock;
  const auto baseline = detail::liveFrames();
  struct Owner {
    TaskScope tasks;
    std::vector<std::string>* log;
  };
  std::vector<std::string> log;
  auto owner = std::make_unique<Owner>();
  owner->log = &log;
  owner->tasks.spawn([&]() -> Task<void> {
    co_await sleepFor(1s, clock);
    log.push_back("autre");  // never: the owner ended first
  });
  owner->tasks.spawn([&]() -> Task<void> {
    co_await sleepFor(500ms, clock);
    auto* sink = owner->log;
    owner.reset();  // ends the scope from inside one of its tasks
    sink->push_back("après la fin");
    co_await sleepFor(1ms, clock);
    sink->push_back("jamais");
  });
  clock.advance(500ms);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(2s);
  EXPECT_EQ(log, std::vector<std::string>{"après la fin"});
  EXPECT_EQ(detail::liveFrames(), baseline);

  // The same when the task ends its owner before its first wait.
  auto early = std::make_unique<Owner>();
  early->tasks.spawn([&]() -> Task<void> {
    early.reset();
    co_await sleepFor(1s, clock);
    log.push_back("jamais non plus");
  });
  EXPECT_EQ(early, nullptr);
  clock.advance(2s);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(detail::liveFrames(), baseline);
}

// A task of the scope waiting in whenAll, whose child ends the owner: the other children and
// the waiting frame go when that child next waits.
TEST(TaskScope, AChildOfWhenAllMayEndTheOwner) {
  FakeClock clock;
  const auto baseline = detail::liveFrames();
  auto scope = std::make_unique<TaskScope>();
  std::vector<std::string> log;
  auto ender = [&]() -> Task<int> {
    co_await sleepFor(1s, clock);
    scope.reset();
    log.push_back("fin");
    co_return 1;  // finishing is its next suspension: everything of the scope goes then
  };
  auto sleeper = [&]() -> Task<int> {
    co_await sleepFor(5s, clock);
    log.push_back("dormeur");
    co_return 2;
  };
  scope->spawn([&]() -> Task<void> {
    co_await whenAll(ender(), sleeper());
    log.push_back("ensemble");
  });
  clock.advance(10s);
  EXPECT_EQ(log, std::vector<std::string>{"fin"});
  EXPECT_EQ(detail::liveFrames(), baseline);
}

// ---------------------------------------------------------------------------------------------
// A task destroyed while it waits, in each awaitable: it never resumes, and no frame stays.

// A GIO operation finished by hand, to stand for any `*_async` call.
struct HandGioCall {
  GTask* task = nullptr;
  void start(GAsyncReadyCallback ready, gpointer data) { task = g_task_new(nullptr, nullptr, ready, data); }
  void finish() {
    if (!task) return;
    g_task_return_boolean(task, TRUE);
    g_object_unref(std::exchange(task, nullptr));
  }
};

// A local server whose every request waits until released.
struct HeldServer {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  SoupSession* session = soup_session_new();
  std::vector<SoupServerMessage*> held;
  int port = 0;

  HeldServer() {
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
          static_cast<HeldServer*>(data)->held.push_back(msg);
          soup_server_message_pause(msg);
        },
        this, nullptr);
    soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    GSList* uris = soup_server_get_uris(server);
    port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~HeldServer() {
    g_object_unref(session);
    soup_server_disconnect(server);
    g_object_unref(server);
  }
  void release() {
    for (auto* msg : held) {
      soup_server_message_set_status(msg, 200, nullptr);
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "ok", 2);
      soup_server_message_unpause(msg);
    }
    held.clear();
  }
};

struct WaitEnv {
  FakeClock clock;
  Completer<int> completer;
  HandGioCall gio;
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> workerDone = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<HeldServer> server;
};

struct WaitCase {
  const char* name;
  std::function<Task<void>(WaitEnv&)> wait;
  std::function<void(WaitEnv&)> release;
};

TEST(DestroyedMidWait, NeverResumesAndLeavesNoFrame) {
  auto completerWait = [](Completer<int> c) -> Task<int> { co_return co_await c.wait(); };
  auto sleep = [](FakeClock& clock, Duration d) -> Task<void> { co_await sleepFor(d, clock); };
  const std::vector<WaitCase> cases = {
      {"sleep", [&](WaitEnv& e) -> Task<void> { return sleep(e.clock, 1s); },
       [](WaitEnv& e) { e.clock.advance(2s); }},
      {"completer",
       [](WaitEnv& e) -> Task<void> {
         return [](Completer<int> c) -> Task<void> { co_await c.wait(); }(e.completer);
       },
       [](WaitEnv& e) { e.completer.complete(7); }},
      {"gio call",
       [](WaitEnv& e) -> Task<void> {
         return [](HandGioCall& call) -> Task<void> {
           co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) { call.start(ready, data); });
         }(e.gio);
       },
       [](WaitEnv& e) { e.gio.finish(); }},
      {"worker",
       [](WaitEnv& e) -> Task<void> {
         return [](std::shared_ptr<std::atomic<bool>> gate, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
           auto job = [gate, done] {
             while (!gate->load()) std::this_thread::sleep_for(1ms);
             *done = true;
           };
           co_await onWorker(std::move(job));
         }(e.gate, e.workerDone);
       },
       [](WaitEnv& e) {
         *e.gate = true;
         runUntil([&] { return e.workerDone->load(); }, 5000);
       }},
      {"whenAll",
       [&](WaitEnv& e) -> Task<void> {
         return [](Task<void> a, Task<int> b) -> Task<void> { co_await whenAll(std::move(a), std::move(b)); }(
             sleep(e.clock, 1s), completerWait(e.completer));
       },
       [](WaitEnv& e) {
         e.clock.advance(2s);
         e.completer.complete(1);
       }},
      {"withTimeout",
       [&](WaitEnv& e) -> Task<void> {
         return [](Task<int> inner, FakeClock& clock) -> Task<void> {
           co_await withTimeout(std::move(inner), 1s, clock);
         }(completerWait(e.completer), e.clock);
       },
       [](WaitEnv& e) {
         e.completer.complete(1);
         e.clock.advance(2s);
       }},
      {"soup request",
       [](WaitEnv& e) -> Task<void> {
         e.server = std::make_unique<HeldServer>();
         return [](HeldServer& server) -> Task<void> {
           HttpRequest request("GET", "http://127.0.0.1:" + std::to_string(server.port) + "/");
           co_await sendRequest(server.session, std::move(request));
         }(*e.server);
       },
       [](WaitEnv& e) {
         runUntil([&] { return !e.server->held.empty(); }, 5000);
         e.server->release();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitEnv env;
    const auto baseline = detail::liveFrames();
    bool resumed = false;
    {
      TaskScope scope;
      scope.spawn([](Task<void> wait, bool& flag) -> Task<void> {
        co_await std::move(wait);
        flag = true;
      }(c.wait(env), resumed));
      settle(5);
      EXPECT_EQ(scope.size(), 1u) << "it waits";
    }
    c.release(env);
    settle(50);
    EXPECT_FALSE(resumed);
    EXPECT_EQ(detail::liveFrames(), baseline);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(Alive, ATokenIsReadSafelyOnAWorker) {
  Alive owner;
  AliveToken token = owner.token();
  std::atomic<bool> started{false};
  auto job = std::async(std::launch::async, [token, &started] {
    started = true;
    int spins = 0;
    while (token.alive()) ++spins;  // a long job polls its owner
    return spins >= 0;
  });
  while (!started) std::this_thread::yield();
  owner.end();
  EXPECT_TRUE(job.get());
}

}  // namespace
}  // namespace brelo::kit
