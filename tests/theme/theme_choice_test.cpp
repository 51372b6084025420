/*
 * Checks how the chosen theme mode is loaded, changed and stored, with a string held in the
 * fixture as the store. ThemeChoice keeps its mode and store in static state, so the fixture
 * resets both around every test. Loading and setting are tasks that are driven to their end on the
 * main loop.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kit/main_loop.h"
#include "theme/theme_choice.h"

namespace brelo {
namespace {

class ThemeChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThemeChoice::current().set(ThemeMode::system);
    ThemeChoice::setStore({[this]() -> std::optional<std::string> {
                             if (failRead) throw std::runtime_error("réglages fermés");
                             // An empty optional stands for a choice that was never stored.
                             return stored;
                           },
                           [this](std::string value) -> kit::Task<void> {
                             stored = value;
                             co_return;
                           }});
  }
  void TearDown() override {
    // The store's functions capture this fixture, so they are removed before it is destroyed.
    ThemeChoice::setStore({});
    ThemeChoice::current().set(ThemeMode::system);
  }
  std::optional<std::string> stored;
  bool failRead = false;
};

TEST_F(ThemeChoiceTest, LoadReadsTheStoredNameAndAnythingElseIsSystem) {
  struct Case {
    std::optional<std::string> stored;
    ThemeMode mode;
  } cases[] = {{"light", ThemeMode::light}, {"dark", ThemeMode::dark},     {"system", ThemeMode::system},
               {"sombre", ThemeMode::system}, {"Dark", ThemeMode::system}, {std::nullopt, ThemeMode::system}};
  for (const auto& c : cases) {
    // Starting from light shows that an unknown, wrongly cased or absent name really sets system
    // and does not just leave the old mode.
    ThemeChoice::current().set(ThemeMode::light);
    stored = c.stored;
    kit::runUntilDone(ThemeChoice::load());
    EXPECT_EQ(ThemeChoice::current().value(), c.mode) << c.stored.value_or("(none)");
  }
}

TEST_F(ThemeChoiceTest, AFailedReadLeavesTheCurrentMode) {
  ThemeChoice::current().set(ThemeMode::dark);
  failRead = true;
  // The read error stays inside load(); the caller sees neither an exception nor a changed mode.
  EXPECT_NO_THROW(kit::runUntilDone(ThemeChoice::load()));
  EXPECT_EQ(ThemeChoice::current().value(), ThemeMode::dark);
}

TEST_F(ThemeChoiceTest, SetChangesAtOnceThenStoresTheName) {
  int told = 0;
  auto listening = ThemeChoice::current().addListener([&] { ++told; });
  kit::runUntilDone(ThemeChoice::set(ThemeMode::dark));
  // Setting notifies once, although the name is also stored.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(stored, "dark");
  kit::runUntilDone(ThemeChoice::set(ThemeMode::system));
  EXPECT_EQ(stored, "system");
  // Only system takes the desktop's brightness; light and dark override it.
  EXPECT_EQ(brightnessOf(ThemeMode::system, Brightness::dark), Brightness::dark);
  EXPECT_EQ(brightnessOf(ThemeMode::light, Brightness::dark), Brightness::light);
  EXPECT_EQ(brightnessOf(ThemeMode::dark, Brightness::light), Brightness::dark);
}

}  // namespace
}  // namespace brelo
