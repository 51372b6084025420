/*
 * Checks where the window is placed on a monitor and which language is taken from the locale
 * variables, comparing returned values with fixed expectations.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/startup/system_language.h"
#include "platform/startup/window_geometry.h"

namespace brelo {
namespace {

// The offset is the area's origin plus half the spare room: 1920 + (2560 - 1100) / 2 = 2650
// across. On the 1024-wide area that half would be -38, so the origin is kept instead.
TEST(WindowGeometry, CentresTheWindowInTheMonitorsVisibleArea) {
  struct Case {
    WindowRect area, expected;
  } cases[] = {
      {{0, 0, 1920, 1080}, {410, 160, 1100, 760}},
      {{1920, 0, 2560, 1440}, {2650, 340, 1100, 760}},   // second monitor, to the right
      {{0, 32, 1920, 1048}, {410, 176, 1100, 760}},      // a top panel takes 32 pixels
      {{-1280, 0, 1280, 1024}, {-1190, 132, 1100, 760}}, // a monitor left of the primary
      {{0, 0, 1024, 600}, {0, 0, 1100, 760}},            // too small: top left stays inside
  };
  for (const auto& c : cases) EXPECT_EQ(centredWindow(c.area), c.expected);
  EXPECT_EQ(kWindowMinWidth, 400);
  EXPECT_EQ(kWindowMinHeight, 560);
}

// Matching the first two letters would not do: "fra" and "frisian" give English, and so does
// "FR_fr", as case counts.
TEST(SystemLanguage, FrenchOnlyForTheFrenchLanguageCode) {
  struct Case {
    const char* locale;
    const char* language;
  } cases[] = {{"fr", "fr"},          {"fr_FR.UTF-8", "fr"}, {"fr_CA", "fr"},    {"fr_BE@euro", "fr"},
               {"en_US.UTF-8", "en"}, {"de_DE", "en"},       {"C", "en"},        {"POSIX", "en"},
               {"", "en"},            {"fra", "en"},         {"FR_fr", "en"},    {"frisian", "en"}};
  for (const auto& c : cases) EXPECT_EQ(languageFromLocale(c.locale), c.language) << c.locale;
}

TEST(SystemLanguage, ReadsTheMessageLocaleInItsOrder) {
  ::setenv("LANG", "en_GB.UTF-8", 1);
  ::setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  ::unsetenv("LC_ALL");
  EXPECT_EQ(systemLocale(), "fr_FR.UTF-8");
  ::setenv("LC_ALL", "de_DE", 1);
  EXPECT_EQ(systemLocale(), "de_DE");
  ::setenv("LC_ALL", "", 1);
  ::unsetenv("LC_MESSAGES");
  // An empty LC_ALL counts as unset, so the search goes on past the missing LC_MESSAGES to LANG.
  EXPECT_EQ(systemLocale(), "en_GB.UTF-8");
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  EXPECT_EQ(systemLocale(), "C");
}

}  // namespace
}  // namespace brelo
