#pragma once
// The recovery key's operations for the security screen: checking a typed key against the
// account's secret storage, the three preferences that drive the reminder to type it again,
// and the three ways the user puts it away (a text to share, a printable PDF sheet, the
// desktop's password manager).
//
// The key is a secret: it is never logged, never written to the settings, and the copies this
// helper makes are wiped once used. The text to share, the sheet and the password manager's
// entry are the user's explicit exports: the sheet is a file of the private temporary folder
// (mode 0600, removed at every start and quit) until the user saves or opens it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/task.h"

namespace Gtk {
class Widget;
}

namespace brelo {

class MatrixService;

// One thing handed to the desktop's share sheet: a text, or a file with its type.
struct ShareItem {
  std::string subject;
  std::string text;                  // empty when a file is shared
  std::optional<std::filesystem::path> file;
  std::string mimeType;              // of the file
};

// Where the password manager's entries go (the desktop's Secret Service, or a test's copy).
// Calls block: they run on a worker.
class PasswordManager {
 public:
  virtual ~PasswordManager() = default;
  // Stores the pair under a label; throws on failure.
  virtual void save(const std::string& name, const std::string& secret) = 0;
};
std::shared_ptr<PasswordManager> makeSystemPasswordManager();

class RecoveryKeyHelper {
 public:
  static constexpr const char* kCreatedAt = "cle_creee_le";
  static constexpr const char* kChecked = "cle_verifiee";
  static constexpr const char* kRemindedAt = "cle_rappel_le";
  static constexpr const char* kSheetName = "cle-varlette.pdf";

  // Whether the trimmed text (a recovery key or the passphrase) unlocks the account's secret
  // storage, without keeping, signing or restoring anything; false without encryption, without
  // secret storage, and on any failure.
  static kit::Task<bool> check(MatrixService& session, std::string text);

  // `cle_creee_le` = now (ms), then `cle_verifiee` = false.
  static kit::Task<void> markCreated();
  // `cle_verifiee` = true.
  static kit::Task<void> markChecked();
  // True at most once a week from three days after a key made here and not yet checked; the
  // reminder's time is stored before it answers true.
  static kit::Task<bool> shouldRemind();

  // The share sheet with the subject "Ma clé de Brelo" and the explanation, two line feeds, the key.
  static kit::Task<void> share(std::string key, std::string userId);
  // Writes the key sheet and shares it as one "application/pdf" file.
  static kit::Task<void> sharePdf(std::string key, std::string userId);
  // Shows the password-manager dialog over `context` and completes when it closes.
  static kit::Task<void> saveToPasswordManager(const Gtk::Widget& context, std::string key, std::string userId);

  static std::string _explanation(const std::string& userId);
  // The text shared by `share`.
  static std::string shareText(const std::string& key, const std::string& userId);
  // Writes the one-page sheet as `folder`/cle-varlette.pdf (0600, replacing an older one,
  // flushed) with `date` as written on it ("05/03/2026"); answers the path.
  static std::filesystem::path writeKeySheet(const std::filesystem::path& folder, const std::string& key,
                                             const std::string& userId, const std::string& date);
  // Today's local date, day/month/year with two-digit day and month.
  static std::string today();

  // Platform pieces, replaced by the start-up and by tests.
  // The private temporary folder (the start-up gives the application's own).
  static std::function<std::filesystem::path()> tempFolder;
  // Shows the share sheet (default: the in-window sheet on the root navigator).
  static std::function<kit::Task<void>(ShareItem)> shareSheet;
  // The password manager (default: the desktop's Secret Service).
  static std::shared_ptr<PasswordManager> passwordManager;
};

}  // namespace brelo
