/*
 * Tests a typed recovery key, decides when to remind the user of an unchecked one, and shares a
 * key as text or as a PDF. The reminder lives in three preferences: `markCreated` and
 * `markChecked` write the creation time and the checked flag, and `shouldRemind` reads them and
 * stamps the last reminder. Both ways of sharing end in the `shareSheet` hook. Keys arrive by
 * value, so each method can wipe its own copy.
 */
#include "services/keys/recovery_key_helper.h"

#include <ctime>

#include "kit/clock.h"
#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/crypto/identity.h"
#include "platform/encrypted_prefs.h"
#include "platform/sealed_blob.h"
#include "services/session/matrix_service.h"

namespace brelo {

using sealed::wipe;

namespace {

constexpr std::int64_t kFirstReminderMs = 259'200'000;  // 3 days
constexpr std::int64_t kNextReminderMs = 604'800'000;   // 7 days

// For "  ab cd\n", first is 2 and last is 6, so five characters remain: "ab cd". Text made only of
// white space gives an empty string, which `check` refuses.
std::string trimmedText(const std::string& text) {
  const char* white = " \t\r\n\f\v";
  auto first = text.find_first_not_of(white);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(white);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::function<std::filesystem::path()> RecoveryKeyHelper::tempFolder = [] {
  return std::filesystem::temp_directory_path();
};

kit::Task<bool> RecoveryKeyHelper::check(MatrixService& session, std::string text) {
  std::string key = trimmedText(text);
  wipe(text);
  auto* identity = session.identity();
  if (!identity || key.empty()) {
    wipe(key);
    co_return false;
  }
  bool unlocks = false;
  try {
    unlocks = co_await identity->checkRecoveryKey(key);
  } catch (const kit::Cancelled&) {
    // A cancelled check says nothing about the key, so it is passed on rather than reported as
    // false.
    wipe(key);
    throw;
  } catch (const std::exception&) {
    // Any failure (the homeserver away, odd account data) is "not the key".
  }
  wipe(key);
  co_return unlocks;
}

kit::Task<void> RecoveryKeyHelper::markCreated() {
  auto& prefs = Preferences::instance();
  co_await prefs.setInt(kCreatedAt, kit::Clock::current().wallNowMs());
  // Written as false, not left out, because `shouldRemind` stays silent when the flag is missing.
  co_await prefs.setBool(kChecked, false);
}

kit::Task<void> RecoveryKeyHelper::markChecked() { co_await Preferences::instance().setBool(kChecked, true); }

// A key created on day 0 and never checked gives false on day 2 and true on day 3. Asked again, it
// gives false on day 9 and true on day 10.
kit::Task<bool> RecoveryKeyHelper::shouldRemind() {
  auto& prefs = Preferences::instance();
  const std::int64_t now = kit::Clock::current().wallNowMs();
  auto created = prefs.getInt(kCreatedAt);
  if (!created) co_return false;
  // Only a key known to be unchecked: a missing value never reminds.
  auto checked = prefs.getBool(kChecked);
  if (!checked || *checked) co_return false;
  if (now - *created < kFirstReminderMs) co_return false;
  auto reminded = prefs.getInt(kRemindedAt);
  if (reminded && now - *reminded < kNextReminderMs) co_return false;
  // Asking counts as reminding: a true answer is stamped first, so a second call straight after
  // gives false.
  co_await prefs.setInt(kRemindedAt, now);
  co_return true;
}

std::string RecoveryKeyHelper::_explanation(const std::string& userId) {
  return tr("Clé de récupération de {user} (Brelo). Elle permet de relire tes missives scellées sur un nouvel "
            "appareil. Garde-la secrète.",
            {{"user", userId}});
}

std::string RecoveryKeyHelper::shareText(const std::string& key, const std::string& userId) {
  return _explanation(userId) + "\n\n" + key;
}

std::string RecoveryKeyHelper::today() {
  std::time_t seconds = std::chrono::system_clock::to_time_t(kit::Clock::current().wallNow());
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%d/%m/%Y", &local);
  return text;
}

kit::Task<void> RecoveryKeyHelper::share(std::string key, std::string userId) {
  ShareItem item{tr("Ma clé de Brelo"), shareText(key, userId), std::nullopt, {}};
  wipe(key);
  std::exception_ptr failure;
  try {
    // The sheet wipes the copy it receives; `item` stays here and is wiped below, whether sharing
    // worked or threw.
    ShareItem shared = item;
    co_await shareSheet(std::move(shared));
  } catch (...) {
    failure = std::current_exception();
  }
  wipe(item.text);
  if (failure) std::rethrow_exception(failure);
}

kit::Task<void> RecoveryKeyHelper::sharePdf(std::string key, std::string userId) {
  std::filesystem::path sheet;
  std::exception_ptr failure;
  try {
    sheet = writeKeySheet(tempFolder(), key, userId, today());
  } catch (...) {
    failure = std::current_exception();
  }
  // The sheet on disk now carries the key, so the item below needs only its path.
  wipe(key);
  if (failure) std::rethrow_exception(failure);
  ShareItem item{tr("Ma clé de Brelo"), {}, sheet, "application/pdf"};
  co_await shareSheet(std::move(item));
}

}  // namespace brelo
