// The language: the preference, the system locale, and changes.

#include "l10n/langue.h"
#include "l10n/toolkit_language.h"

#include <glib/gi18n.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "../platform/fake_secret_store.h"
#include "../platform/temp_dir.h"
#include "kit/main_loop.h"
#include "platform/encrypted_prefs.h"
#include "platform/file_io.h"
#include "platform/vault.h"

namespace brelo {
namespace {

using kit::runUntilDone;

class LangueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<testing::FakeSecretStore>());
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    // The variables are cleared so that the locale of the machine running the tests cannot decide
    // a result; each test sets the ones it needs.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      // nullopt marks a variable that was not set, so that TearDown unsets it again instead of
      // leaving it as an empty string.
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    Langue::current().set("fr");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    Langue::current().set("fr");
    // The preferences were installed on this fixture's vault, which is destroyed soon after, so
    // the shared instance is taken away first.
    EncryptedPrefs::setInstance(nullptr);
  }

  testing::TempDir dir;
  std::unique_ptr<Vault> vault;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(LangueTest, LocaleNames) {
  struct Case {
    const char* locale;
    const char* language;
  };
  // The prefix alone is not enough: "fr" counts when the name ends there or goes on with "_" or
  // "@", while "fra" gives English, as does an empty name.
  for (const Case& c : {Case{"fr_FR.UTF-8", "fr"}, Case{"fr_CA", "fr"}, Case{"fr", "fr"}, Case{"fr@euro", "fr"},
                        Case{"de_DE.UTF-8", "en"}, Case{"en_GB", "en"}, Case{"C", "en"}, Case{"POSIX", "en"},
                        Case{"", "en"}, Case{"fra", "en"}})
    EXPECT_EQ(Langue::fromLocaleName(c.locale), c.language) << c.locale;
}

TEST_F(LangueTest, WithoutPreferenceTheSystemLocaleDecides) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  runUntilDone(Langue::load());
  EXPECT_EQ(Langue::current().value(), "en");
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);  // LC_ALL wins over LANG
  runUntilDone(Langue::load());
  EXPECT_EQ(Langue::current().value(), "fr");
}

TEST_F(LangueTest, StoredValueWinsAndOddValuesCountAsAbsent) {
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  runUntilDone(Preferences::instance().setString("langue", "en"));
  runUntilDone(Langue::load());
  EXPECT_EQ(Langue::current().value(), "en");
  // "de" is not a language the interface has, so load passes over it and reads LANG, which turns
  // the "en" of the previous load into "fr".
  runUntilDone(Preferences::instance().setString("langue", "de"));
  runUntilDone(Langue::load());
  EXPECT_EQ(Langue::current().value(), "fr");
}

TEST_F(LangueTest, LoadWithoutSettingsKeepsTheLanguage) {
  EncryptedPrefs::setInstance(nullptr);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  // LANG alone would give "en", so a value still at "fr" shows that load did not fall back to the
  // locale.
  Langue::current().set("fr");
  runUntilDone(Langue::load());
  EXPECT_EQ(Langue::current().value(), "fr");
}

TEST_F(LangueTest, SetChangesAtOnceThenStoresAcrossARestart) {
  int told = 0;
  auto listener = Langue::current().addListener([&] { ++told; });
  // The value and the listeners change during the call itself; the returned task is left to carry
  // the write, which is why it is kept and run only after the checks.
  auto write = Langue::set("en");
  EXPECT_EQ(Langue::current().value(), "en");  // before the write completes
  EXPECT_TRUE(Langue::english());
  EXPECT_EQ(told, 1);
  runUntilDone(std::move(write));

  EncryptedPrefs::setInstance(nullptr);
  runUntilDone(EncryptedPrefs::install(*vault));
  // Puts another value in memory, so that the last check sees what load finds and not what the set
  // above left behind.
  Langue::current().set("fr");
  runUntilDone(Langue::load());
  EXPECT_EQ(Langue::current().value(), "en");
}

TEST_F(LangueTest, AFailedWriteStillChangesTheLanguage) {
  EncryptedPrefs::instance().setFileWriter([](const std::filesystem::path&, const Bytes&) {
    throw FileError("disque plein");
  });
  // The error reaches whoever awaits the task, but the new language stays: it is not rolled back.
  EXPECT_THROW(runUntilDone(Langue::set("en")), FileError);
  EXPECT_EQ(Langue::current().value(), "en");
}

}  // namespace
}  // namespace brelo

namespace brelo {
namespace {

// The toolkit's own texts follow the interface's language, not the system's.
TEST(ToolkitLanguage, GtkTextsFollowTheLanguage) {
  followLanguageInToolkit();
  Langue::current().set("fr");
  EXPECT_STREQ(g_dgettext("gtk30", "_Cancel"), "A_nnuler");
  EXPECT_STREQ(g_dgettext("gtk30", "Select _All"), "_Tout sélectionner");
  Langue::current().set("en");
  // gettext returns the message id when no translation applies, and these ids are the English
  // texts. The French checks need GTK's own French catalogue on the machine.
  EXPECT_STREQ(g_dgettext("gtk30", "_Cancel"), "_Cancel");
  Langue::current().set("fr");
  EXPECT_STREQ(g_dgettext("gtk30", "_Cancel"), "A_nnuler");
}

}  // namespace
}  // namespace brelo
