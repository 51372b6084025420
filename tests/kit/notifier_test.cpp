/*
 * Tests listener registration and notification for the kit's notifiers and the Matrix streams. A
 * listener stays registered as long as its handle lives, so the tests steer the registry by
 * destroying, moving and resetting handles, also from inside a running notification. The last test
 * swaps the global uncaught-error hook to see what throwing listeners report.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/errors.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "matrix/stream.h"

namespace brelo::kit {
namespace {

TEST(Notifier, HandlesRemoveTheirListenerWhenDestroyed) {
  ChangeNotifier notifier;
  int a = 0, b = 0;
  ListenerHandle ha = notifier.addListener([&] { ++a; });
  {
    ListenerHandle hb = notifier.addListener([&] { ++b; });
    notifier.notifyListeners();
    EXPECT_EQ(notifier.listenerCount(), 2u);
  }
  EXPECT_EQ(notifier.listenerCount(), 1u);
  notifier.notifyListeners();
  // a was registered for both notifications, while hb left its scope after the first, so b stays
  // at 1.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);

  // Moving a handle transfers the registration: the listener count is unchanged, and resetting the
  // new handle is what removes it.
  ListenerHandle moved = std::move(ha);
  EXPECT_TRUE(moved.connected());
  EXPECT_FALSE(ha.connected());
  moved.reset();
  EXPECT_EQ(notifier.listenerCount(), 0u);
  notifier.notifyListeners();
  EXPECT_EQ(a, 2);
}

TEST(Notifier, SurvivesChangesDuringNotification) {
  auto notifier = std::make_unique<ChangeNotifier>();
  std::vector<std::string> log;
  // Declared before the listeners because the first callback captures both by reference and
  // changes them while the notification runs.
  ListenerHandle second, added;
  ListenerHandle first = notifier->addListener([&] {
    log.push_back("first");
    second.reset();  // removed before its turn: not called
    added = notifier->addListener([&] { log.push_back("added"); });
  });
  second = notifier->addListener([&] { log.push_back("second"); });
  ListenerHandle last = notifier->addListener([&] {
    log.push_back("last");
    notifier.reset();  // the notifier dies inside its own notification
  });
  notifier->notifyListeners();
  // "added" is missing because a listener registered during a notification is not called in that
  // same round.
  EXPECT_EQ(log, (std::vector<std::string>{"first", "last"}));
  EXPECT_FALSE(first.connected());
  // Handles outliving their notifier are released harmlessly.
  first.reset();
  added.reset();
}

TEST(ValueNotifier, NotifiesOnlyOnChange) {
  ValueNotifier<std::string> name{"Anne"};
  std::vector<std::string> seen;
  auto handle = name.addListener([&] { seen.push_back(name.value()); });
  // Setting an equal value is silent, so of the three set() calls just the first "Basile" is seen;
  // update() edits the value in place and notifies once.
  name.set("Anne");
  name.set("Basile");
  name.set("Basile");
  name.update([](std::string& v) { v += " R."; });
  EXPECT_EQ(seen, (std::vector<std::string>{"Basile", "Basile R."}));
}

}  // namespace
}  // namespace brelo::kit

namespace brelo::kit {
namespace {

// One listener that throws: the others are still called, and the failure is reported once.
// The same registry serves the notifiers and the Matrix layer's streams.
TEST(Listeners, AThrowingListenerIsReportedAndTheOthersCarryOn) {
  std::vector<std::string> reports;
  // The hook captures the local reports by reference, so the previous hook has to be put back
  // before this test returns.
  auto previous = setUncaughtErrorHook([&](std::exception_ptr error, const std::string& origin) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reports.push_back(origin + ": " + e.what());
    }
  });

  std::vector<std::string> calls;
  ChangeNotifier notifier;
  auto a = notifier.addListener([&] { calls.push_back("a"); });
  auto b = notifier.addListener([&] { throw std::runtime_error("écouteur cassé"); });
  auto c = notifier.addListener([&] { throw Cancelled(); });
  auto d = notifier.addListener([&] { calls.push_back("d"); });
  notifier.notifyListeners();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(reports, std::vector<std::string>{"écouteur: écouteur cassé"}) << "a Cancelled is silent";

  matrix::Stream<int> stream;
  std::vector<int> seen;
  auto s1 = stream.listen([&](const int& v) {
    if (v == 2) throw std::runtime_error("deux");
    seen.push_back(v);
  });
  auto s2 = stream.listen([&](const int& v) { seen.push_back(v * 10); });
  stream.emit(1);
  stream.emit(2);
  // emit(1) gives 1 and 10; on emit(2) the first listener throws before its push, and the second
  // still adds 20.
  EXPECT_EQ(seen, (std::vector<int>{1, 10, 20}));
  EXPECT_EQ(reports.back(), "écouteur: deux");
  s1.reset();
  EXPECT_EQ(stream.listenerCount(), 1u);
  setUncaughtErrorHook(std::move(previous));
}

}  // namespace
}  // namespace brelo::kit
