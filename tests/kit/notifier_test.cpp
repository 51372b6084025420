#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/notifier.h"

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
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);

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
  name.set("Anne");
  name.set("Basile");
  name.set("Basile");
  name.update([](std::string& v) { v += " R."; });
  EXPECT_EQ(seen, (std::vector<std::string>{"Basile", "Basile R."}));
}

}  // namespace
}  // namespace brelo::kit
