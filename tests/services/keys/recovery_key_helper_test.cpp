// The recovery key's helper without a display: the reminder's rule on a fake clock, the marks it
// reads, the text to share, and the printable sheet (its file, its place, what it holds).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "kit/clock.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "services/keys/recovery_key_helper.h"

using namespace brelo;
using namespace std::chrono_literals;
using kit::runUntilDone;

namespace {

const std::string kKey = "EsTc 1234 5678 9abc defg hijk mnop qrst uvwx yzAB CDEF GHJK LMNP";
const std::string kUser = "@ana:levarlette.fr";

// Binary mode keeps the PDF's bytes as they are. A file that cannot be opened reads as an empty
// text.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RecoveryKeyHelperTest : public ::testing::Test {
 protected:
  // The vault has to be open before the preferences are installed on it, and the helper's marks
  // live in those preferences.
  void SetUp() override {
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    // The expected texts below are in French, so the language is fixed here.
    Langue::current().set("fr");
    savedSheet = RecoveryKeyHelper::shareSheet;
    RecoveryKeyHelper::shareSheet = [this](ShareItem item) -> kit::Task<void> {
      shared.push_back(item);
      co_return;
    };
  }
  // The recorder captures this fixture and the preferences rest on its vault, so both are taken
  // down while the members still exist.
  void TearDown() override {
    RecoveryKeyHelper::shareSheet = savedSheet;
    Preferences::resetInstance();
    EncryptedPrefs::setInstance(nullptr);
  }
  Preferences& prefs() { return Preferences::instance(); }

  // Declared before the vault, so the folder is destroyed after the vault whose files it holds.
  brelo::testing::TempDir dir;
  std::unique_ptr<Vault> vault;
  // Must come before useClock, which refers to it: members are built in this order and destroyed
  // in reverse.
  kit::FakeClock clock;
  kit::ClockOverride useClock{clock};
  std::function<kit::Task<void>(ShareItem)> savedSheet;
  std::vector<ShareItem> shared;
};

TEST_F(RecoveryKeyHelperTest, TheReminderComesThreeDaysAfterCreationThenWeekly) {
  // Nothing made here: never.
  EXPECT_FALSE(runUntilDone(RecoveryKeyHelper::shouldRemind()));
  runUntilDone(RecoveryKeyHelper::markCreated());
  EXPECT_EQ(prefs().getInt(RecoveryKeyHelper::kCreatedAt), clock.wallNowMs());
  EXPECT_EQ(prefs().getBool(RecoveryKeyHelper::kChecked), false);

  // At two days the answer is no, and asking leaves no mark behind. Exactly three days after
  // creation it turns to yes.
  clock.advance(48h);
  EXPECT_FALSE(runUntilDone(RecoveryKeyHelper::shouldRemind()));
  EXPECT_FALSE(prefs().containsKey(RecoveryKeyHelper::kRemindedAt));
  clock.advance(24h);
  EXPECT_TRUE(runUntilDone(RecoveryKeyHelper::shouldRemind()));
  // A positive answer records its own time, so shouldRemind() is not a plain query: asking again
  // straight away would give false.
  EXPECT_EQ(prefs().getInt(RecoveryKeyHelper::kRemindedAt), clock.wallNowMs());
  clock.advance(24h);
  EXPECT_FALSE(runUntilDone(RecoveryKeyHelper::shouldRemind()));
  // With the 24 hours already passed this makes seven days less one millisecond since the last
  // reminder. The next millisecond completes the week, so the limit itself counts as due.
  clock.advance(6 * 24h - 1ms);
  EXPECT_FALSE(runUntilDone(RecoveryKeyHelper::shouldRemind()));
  clock.advance(1ms);
  EXPECT_TRUE(runUntilDone(RecoveryKeyHelper::shouldRemind()));

  // A checked key is never reminded; nor is one whose mark is missing.
  runUntilDone(RecoveryKeyHelper::markChecked());
  // Thirty days exceed both delays, so only the checked mark can hold the reminder back.
  clock.advance(30 * 24h);
  EXPECT_FALSE(runUntilDone(RecoveryKeyHelper::shouldRemind()));
  // Removing the mark must not read as "not checked": a reminder needs an explicit false.
  runUntilDone(prefs().remove(RecoveryKeyHelper::kChecked));
  EXPECT_FALSE(runUntilDone(RecoveryKeyHelper::shouldRemind()));
}

TEST_F(RecoveryKeyHelperTest, TheSharedTextIsTheExplanationThenTheKey) {
  runUntilDone(RecoveryKeyHelper::share(kKey, kUser));
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].subject, "Ma clé de Brelo");
  EXPECT_EQ(shared[0].text,
            "Clé de récupération de @ana:levarlette.fr (Brelo). Elle permet de relire tes missives scellées sur un "
            "nouvel appareil. Garde-la secrète.\n\n" +
                kKey);
  EXPECT_FALSE(shared[0].file);
}

TEST_F(RecoveryKeyHelperTest, TheSheetIsOnePrivateFileReplacedAtEachExport) {
  auto folder = dir.path() / "tmp";
  std::filesystem::create_directories(folder);
  // The folder is captured by value, because this static hook can outlive the local variable.
  RecoveryKeyHelper::tempFolder = [folder] { return folder; };
  runUntilDone(RecoveryKeyHelper::sharePdf(kKey, kUser));
  ASSERT_EQ(shared.size(), 1u);
  ASSERT_TRUE(shared[0].file);
  EXPECT_EQ(*shared[0].file, folder / "cle-varlette.pdf");
  EXPECT_EQ(shared[0].mimeType, "application/pdf");
  EXPECT_EQ(shared[0].subject, "Ma clé de Brelo");
  EXPECT_TRUE(shared[0].text.empty());

  std::string pdf = readAll(*shared[0].file);
  EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
  // A4 is 210 by 297 mm; at 72 points to the inch, 210 / 25.4 * 72 gives 595.28 and 297 mm gives
  // 841.89.
  EXPECT_NE(pdf.find("/MediaBox [ 0 0 595.28"), std::string::npos) << "A4 portrait";
  EXPECT_NE(pdf.find(" 841.89"), std::string::npos) << "A4 portrait";
  // Texts in WinAnsi, written with octal escapes.
  EXPECT_NE(pdf.find("/Title (Cl\\351 de Brelo)"), std::string::npos);
  // Octal 351 is 233, the code of é in WinAnsi. Finding the text in the raw bytes also requires
  // the page's content to be written uncompressed.
  EXPECT_NE(pdf.find("(Brelo : cl\\351 de r\\351cup\\351ration) Tj"), std::string::npos);
  for (const char* font : {"/Helvetica", "/Helvetica-Bold", "/Courier-Bold"})
    EXPECT_NE(pdf.find(std::string("/BaseFont ") + font), std::string::npos) << font;
  EXPECT_NE(pdf.find("EsTc 1234"), std::string::npos);
  std::string date = RecoveryKeyHelper::today();
  // The slashes of the date are escaped too: "/" is 47, octal 057. The replacement holds no slash,
  // so the loop ends.
  for (auto at = date.find('/'); at != std::string::npos; at = date.find('/')) date.replace(at, 1, "\\057");
  EXPECT_NE(pdf.find("(Compte : @ana:levarlette.fr   \\267   Cr\\351\\351e le " + date + ") Tj"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(shared[0].file->c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second export replaces the first; a link planted in its place is replaced, not followed.
  auto elsewhere = dir.path() / "ailleurs.txt";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // export runs.
  std::ofstream(elsewhere) << "intact";
  // A symbolic link cannot be created over an existing name, so the first sheet goes first.
  std::filesystem::remove(*shared[0].file);
  std::filesystem::create_symlink(elsewhere, *shared[0].file);
  runUntilDone(RecoveryKeyHelper::sharePdf("autre clé", kUser));
  EXPECT_EQ(readAll(elsewhere), "intact");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "cle-varlette.pdf"));
  pdf = readAll(folder / "cle-varlette.pdf");
  EXPECT_NE(pdf.find("(autre cl\\351) Tj"), std::string::npos);
  EXPECT_EQ(pdf.find("EsTc 1234"), std::string::npos);
  // A single entry shows that the second export neither added a sheet nor left a temporary file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  // A folder that cannot hold it: the failure reaches the caller, nothing is shared.
  RecoveryKeyHelper::tempFolder = [this] { return dir.path() / "absent"; };
  EXPECT_THROW(runUntilDone(RecoveryKeyHelper::sharePdf(kKey, kUser)), std::runtime_error);
  // Still the two items of the earlier exports: the failed one threw before reaching the share
  // sheet.
  EXPECT_EQ(shared.size(), 2u);
}

TEST(RecoveryKeyDate, DayMonthYearWithTwoDigits) {
  // Noon UTC keeps the same calendar day in most time zones. Day 5 and month 3 both need a leading
  // zero, and they differ, so swapping them would show.
  kit::FakeClock clock(kit::WallTime{std::chrono::seconds{1772712000}});  // 2026-03-05 12:00 UTC
  kit::ClockOverride use(clock);
  EXPECT_EQ(RecoveryKeyHelper::today(), "05/03/2026");
}

}  // namespace
