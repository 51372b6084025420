// The process's single services: slots filled in order, ended in reverse, substitutes restored.
#include "kit/services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelo::kit {
namespace {

std::vector<std::string>& journal() {
  static std::vector<std::string> lines;
  return lines;
}

// Each service notes its end and, while ending, what it can still reach of the others.
struct First {
  std::string name = "first";
  virtual ~First() { journal().push_back("end first"); }
  static First& instance() {
    return serviceOr<First>([]() -> First& {
      static First fallback;
      fallback.name = "fallback";
      return fallback;
    });
  }
};
struct Second {
  ~Second() {
    std::string first;
    try {
      first = First::instance().name;
    } catch (const ServiceMissing&) {
      first = "gone";
    }
    journal().push_back("end second, first is " + first);
  }
  static Second& instance() {
    return serviceOr<Second>([]() -> Second& { throw std::runtime_error("no fallback"); });
  }
};
struct FakeFirst : First {
  FakeFirst() { name = "fake"; }
};

TEST(ServiceSet, EndsServicesInReverseOrderAndGivesBackTheSlots) {
  journal().clear();
  EXPECT_EQ(First::instance().name, "fallback");
  {
    ServiceSet set;
    set.adopt(std::make_unique<First>(), "first");
    set.adopt(std::make_unique<Second>(), "second");
    EXPECT_EQ(set.order(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(First::instance().name, "first");
    EXPECT_EQ(&Second::instance(), ServiceSlot<Second>::installed);
  }
  EXPECT_EQ(journal(), (std::vector<std::string>{"end second, first is first", "end first"}));
  // Outside any set, the fallback answers again.
  EXPECT_EQ(First::instance().name, "fallback");
}

TEST(ServiceSet, ASubstituteTakesTheSlotUntilItsSetEnds) {
  ServiceSet application;
  application.adopt(std::make_unique<First>(), "first");
  {
    ServiceSet test;
    test.adopt(std::shared_ptr<First>(std::make_shared<FakeFirst>()), "first");
    EXPECT_EQ(First::instance().name, "fake");
  }
  EXPECT_EQ(First::instance().name, "first");
}

TEST(ServiceSet, AClaimedProcessRefusesServicesOutsideTheOrder) {
  journal().clear();
  {
    ServiceSet set;
    set.adopt(std::make_unique<Second>(), "second");
    set.claimProcess();
    // Asked for before its place (or never made): an error, not a second instance.
    EXPECT_THROW(First::instance(), ServiceMissing);
  }
  // Asked for while the set ends: refused too.
  EXPECT_EQ(journal(), (std::vector<std::string>{"end second, first is gone"}));
  EXPECT_EQ(First::instance().name, "fallback");
}

TEST(ServiceSet, AServiceEndedIsNotMadeAgainWhileItsSetEnds) {
  journal().clear();
  {
    ServiceSet set;
    set.adopt(std::make_unique<Second>(), "second");
    set.adopt(std::make_unique<First>(), "first");
  }
  // The first ended before the second (made after it): the second's end cannot reach it, and
  // no fallback is made in its place.
  EXPECT_EQ(journal(), (std::vector<std::string>{"end first", "end second, first is gone"}));
}

}  // namespace
}  // namespace brelo::kit
