/*
 * Drives the start-up singleton through prepare, quit and showWindow against a fake shell and
 * stubbed steps, and checks the order of their effects. The shell and the step callbacks append to
 * one journal owned by the fixture, so comparing a single vector proves the order across both. A
 * coroutine is run to its end with runUntilDone, or spawned and advanced by pumping the loop when
 * the test has to look at it halfway.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "platform/secret_store.h"
#include "startup/desktop_startup.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every window and tray operation in one journal.
class FakeShell : public DesktopShell {
 public:
  explicit FakeShell(std::vector<std::string>& journal) : _j(journal) {}
  kit::Task<void> setUpWindow() override {
    _j.push_back("window");
    // The entry is journaled before the throw, so a test can see that the window was tried and
    // that nothing followed.
    if (failWindow) throw std::runtime_error("pas de fenêtre");
    co_return;
  }
  bool isMinimised() override { return minimised; }
  // Clearing the flag makes a later showWindow() on the same shell skip the restore.
  void restore() override { _j.push_back("restore"), minimised = false; }
  void show() override { _j.push_back("show"); }
  void setAlwaysOnTop(bool onTop) override { _j.push_back(onTop ? "above" : "not above"); }
  void focus() override { _j.push_back("focus"); }
  void preventClose(std::function<void()>) override { _j.push_back("prevent close"); }
  kit::Task<void> allowClose() override {
    _j.push_back("allow close");
    co_return;
  }
  kit::Task<void> removeTray() override {
    _j.push_back("remove tray");
    // A real suspension: quit() needs further turns of the loop to get past the tray.
    co_await kit::sleepFor(1ms);
  }
  kit::Task<void> destroyWindow() override {
    _j.push_back("destroy");
    co_return;
  }
  bool minimised = false;
  bool failWindow = false;

 private:
  std::vector<std::string>& _j;
};

class DesktopStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brelo-startup-test-XXXXXX";
    _temp = mkdtemp(pattern);
    startup().resetForTests();
    startup().setShell(&_shell);
    startup().setTemporaryFolder(_temp);
  }
  void TearDown() override {
    // The singleton outlives the fixture but was given a pointer to _shell, so it is reset while
    // the shell still exists.
    startup().resetForTests();
    fs::remove_all(_temp);
  }
  static DesktopStartup& startup() { return DesktopStartup::instance(); }
  void leaveTemporaryFiles() {
    fs::create_directories(_temp / "missives");
    std::ofstream(_temp / "missives" / "a.pdf") << "x";
    std::ofstream(_temp / "cle-varlette.pdf") << "x";
  }
  // Also true when leaveTemporaryFiles() was never called, so it proves a cleaning only after that
  // call.
  bool temporaryFilesGone() const {
    return !fs::exists(_temp / "missives") && !fs::exists(_temp / "cle-varlette.pdf");
  }

  // systemMode is the answer of the vault step: true lets prepare() go on to the settings, false
  // sends it to the unlock screen. The callbacks capture the fixture and must not run after it is
  // gone.
  PrepareSteps steps(bool systemMode) {
    PrepareSteps s;
    s.openVaultWithSystem = [this, systemMode]() -> kit::Task<bool> {
      _journal.push_back("vault");
      co_return systemMode;
    };
    s.setLanguage = [this](const std::string& language) { _journal.push_back("language " + language); };
    s.showUnlock = [this](std::function<void()> unlocked) {
      _journal.push_back("unlock screen");
      // Kept instead of called, so the test decides when the user unlocks.
      _unlock = std::move(unlocked);
    };
    s.installSettings = [this]() -> kit::Task<void> {
      // The suffix records whether the files were already gone at this moment, which places the
      // cleaning before or after the settings.
      _journal.push_back(temporaryFilesGone() ? "settings (already clean)" : "settings");
      co_return;
    };
    return s;
  }

  // Declared before _shell, which holds a reference to it: members are destroyed in reverse order,
  // so the journal outlives the shell.
  std::vector<std::string> _journal;
  FakeShell _shell{_journal};
  fs::path _temp;
  std::function<void()> _unlock;
};

TEST_F(DesktopStartupTest, SystemModePreparesWindowVaultSettingsThenCleans) {
  leaveTemporaryFiles();
  kit::runUntilDone(startup().prepare(steps(true)));
  // A plain "settings" means the files were still there at that step; the next check finds them
  // gone, so the cleaning came later.
  EXPECT_EQ(_journal, (std::vector<std::string>{"window", "vault", "settings"}));
  EXPECT_TRUE(temporaryFilesGone());
}

TEST_F(DesktopStartupTest, PassphraseModeWaitsOnTheUnlockScreenInTheSystemLanguage) {
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  bool done = false;
  kit::spawn(
      [&]() -> kit::Task<void> {
        co_await startup().prepare(steps(false));
        done = true;
      },
      "prepare");
  // A bounded number of turns, because prepare() cannot finish before _unlock is called and
  // runUntilDone would not return.
  for (int i = 0; i < 20; ++i) kit::runPending();
  EXPECT_EQ(_journal, (std::vector<std::string>{"window", "vault", "language fr", "unlock screen"}));
  EXPECT_FALSE(done);  // nothing else runs while the screen waits
  ASSERT_TRUE(_unlock);
  _unlock();
  for (int i = 0; i < 200 && !done; ++i) kit::iterateMainContext(true);
  EXPECT_TRUE(done);
  // rfind(x, 0) == 0 means "starts with x". No files were left here, so the entry carries the
  // "already clean" suffix.
  EXPECT_EQ(_journal.back().rfind("settings", 0), 0u);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  _journal.clear();
  startup().setShell(&_shell);
  kit::spawn(startup().prepare(steps(false)), "prepare");
  for (int i = 0; i < 20; ++i) kit::runPending();
  // Index 2 follows "window" and "vault" in the cleared journal. The German locale gives "en",
  // where fr_FR gave "fr".
  EXPECT_EQ(_journal[2], "language en");
  _unlock();
  for (int i = 0; i < 50; ++i) kit::runPending();
  ::unsetenv("LC_ALL");
}

TEST_F(DesktopStartupTest, FailuresOfTheWindowOrTheVaultReachTheCaller) {
  _shell.failWindow = true;
  EXPECT_THROW(kit::runUntilDone(startup().prepare(steps(true))), std::runtime_error);
  EXPECT_EQ(_journal, (std::vector<std::string>{"window"}));
  _shell.failWindow = false;
  _journal.clear();
  PrepareSteps s = steps(true);
  s.openVaultWithSystem = []() -> kit::Task<bool> {
    throw std::runtime_error("Clé du coffre introuvable dans le système");
    // Never reached, but a co_return makes the lambda a coroutine, so the exception travels
    // through the task instead of leaving the call itself.
    co_return false;
  };
  EXPECT_THROW(kit::runUntilDone(startup().prepare(std::move(s))), std::runtime_error);
  EXPECT_EQ(_journal, (std::vector<std::string>{"window"}));
}

// A secret store that fails on the first run leads to the passphrase screen (in the system's
// language), and the start-up goes on once the vault is open there. On a later run the key is
// in that store: the failure reaches the caller, as does any other kind of failure.
TEST_F(DesktopStartupTest, AFailingSecretStoreOnTheFirstRunOffersThePassphraseMode) {
  struct Case {
    const char* name;
    bool firstRun;
    bool storeError;
    bool offered;
  };
  const Case cases[] = {
      {"first run, store fails", true, true, true},
      {"later run, store fails", false, true, false},
      {"first run, another failure", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _journal.clear();
    std::function<void()> opened;
    PrepareSteps s = steps(true);
    s.openVaultWithSystem = [&c]() -> kit::Task<bool> {
      if (c.storeError) throw SecretStoreError("GDBus.Error:org.freedesktop.Secret.Error.NoSuchObject");
      throw std::runtime_error("coffre.json illisible");
      co_return false;
    };
    s.isFirstRun = [&c] { return c.firstRun; };
    s.showPassphraseStart = [&](std::function<void()> done) {
      _journal.push_back("passphrase screen");
      opened = std::move(done);
    };
    bool done = false, failed = false;
    kit::spawn(
        [&]() -> kit::Task<void> {
          try {
            co_await startup().prepare(std::move(s));
            done = true;
          } catch (const std::exception&) {
            failed = true;
          }
        },
        "prepare");
    // Either outcome ends the wait: the error reached the caller, or the passphrase screen was
    // shown.
    for (int i = 0; i < 200 && !failed && !opened; ++i) kit::iterateMainContext(true);
    if (!c.offered) {
      EXPECT_TRUE(failed);
      EXPECT_EQ(_journal, (std::vector<std::string>{"window"}));
      continue;
    }
    ASSERT_TRUE(opened);
    // Only the prefix is checked, since this test sets no locale and the language depends on the
    // machine. The replaced vault step journals nothing, so the language comes at index 1.
    EXPECT_EQ(_journal[1].rfind("language ", 0), 0u);
    EXPECT_EQ(_journal[2], "passphrase screen");
    EXPECT_FALSE(done);
    opened();
    for (int i = 0; i < 200 && !done; ++i) kit::iterateMainContext(true);
    EXPECT_TRUE(done);
    EXPECT_EQ(_journal.back().rfind("settings", 0), 0u);
  }
}

TEST_F(DesktopStartupTest, QuitHangsUpCleansRemovesTrayAllowsCloseThenDestroys) {
  leaveTemporaryFiles();
  startup().beforeQuit = [this]() -> kit::Task<void> {
    _journal.push_back("hang up");
    throw std::runtime_error("appel coincé");  // ignored: quitting goes on
    co_return;
  };
  kit::runUntilDone(startup().quit());
  EXPECT_EQ(_journal, (std::vector<std::string>{"hang up", "remove tray", "allow close", "destroy"}));
  EXPECT_TRUE(temporaryFilesGone());
}

TEST_F(DesktopStartupTest, ASecondQuitWhileQuittingDoesNothing) {
  startup().beforeQuit = [this]() -> kit::Task<void> {
    _journal.push_back("hang up");
    // Keeps the first quit unfinished while the other two are called.
    co_await kit::sleepFor(5ms);
  };
  kit::spawn(startup().quit(), "quit");
  kit::spawn(startup().quit(), "quit");
  EXPECT_TRUE(startup().quitting());
  kit::runUntilDone(startup().quit());
  // The third call may return before the first quit is over, so the loop is pumped until its four
  // entries are in.
  for (int i = 0; i < 200 && _journal.size() < 4; ++i) kit::iterateMainContext(true);
  EXPECT_EQ(_journal, (std::vector<std::string>{"hang up", "remove tray", "allow close", "destroy"}));
}

TEST_F(DesktopStartupTest, UrgentShowKeepsTheWindowAboveForHalfASecond) {
  kit::FakeClock clock;
  // Time now moves only through advance(): 499 ms must leave the window above, and the next 1 ms
  // completes the 500.
  kit::ClockOverride useIt(clock);
  _shell.minimised = true;
  bool done = false;
  kit::spawn(
      [&]() -> kit::Task<void> {
        co_await startup().showWindow(true);
        done = true;
      },
      "show");
  kit::runPending();
  EXPECT_EQ(_journal, (std::vector<std::string>{"restore", "show", "above", "focus"}));
  clock.advance(499ms);
  kit::runPending();
  EXPECT_FALSE(done);
  clock.advance(1ms);
  for (int i = 0; i < 10; ++i) kit::runPending();
  EXPECT_TRUE(done);
  EXPECT_EQ(_journal, (std::vector<std::string>{"restore", "show", "above", "focus", "not above", "focus"}));
  _journal.clear();
  // Without urgency there is no wait: the fake clock stands still here, so a timed wait would
  // never end.
  kit::runUntilDone(startup().showWindow());
  EXPECT_EQ(_journal, (std::vector<std::string>{"show", "focus"}));
}

}  // namespace
}  // namespace brelo
