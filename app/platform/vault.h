#pragma once
// The vault: the application's master key and everything derived from it.
//
// The master key is 32 random bytes made on the first run. It is kept either in the desktop's
// secret store under "fr.levarlette.cle" (mode "systeme", the default) or sealed under a
// passphrase key in "coffre.json" (mode "phrase"). It never changes, so a mode change leaves
// every sealed file and the database readable. Sub-keys of a purpose ("base", "reglages",
// "fichiers") key the database, the sealed settings and the kept attachments.
//
// The asynchronous operations run their blocking work (the secret store's D-Bus calls, file
// writes, the 310000 PBKDF2 rounds) on a kit worker and resume on the main context. The
// `...Now` forms do the same work on the calling thread, for workers and tests.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/task.h"
#include "platform/sealed_blob.h"
#include "platform/secret_store.h"

namespace brelo {

class Vault {
 public:
  static constexpr const char* kSecretKeyName = "fr.levarlette.cle";
  static constexpr int kIterations = 310000;

  Vault(std::filesystem::path dataDir, std::shared_ptr<SecretStore> secrets);
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // The process-wide vault: the application-support folder and the desktop's secret store,
  // made on first use.
  static Vault& instance();
  // Replaces the process-wide vault (tests, or a start-up that picks another folder).
  static void replaceInstance(std::unique_ptr<Vault> vault);
  // $XDG_DATA_HOME (or ~/.local/share) / fr.levarlette.LeVarlette.
  static std::filesystem::path defaultDataDir();

  // False in passphrase mode (nothing opened); true once the key is open from the secret store,
  // made on the first run. Throws StateError "Clé du coffre introuvable dans le système" when a
  // description exists but the store has no key.
  kit::Task<bool> openWithSystem();
  // True when the passphrase opened the key, false when it is wrong (the vault stays closed
  // and can be tried again). In system mode, the answer of openWithSystem.
  kit::Task<bool> openWithPassphrase(std::string passphrase);
  // Switches to passphrase mode (or changes the passphrase). Requires an open vault.
  kit::Task<void> setPassphrase(std::string passphrase);
  // Switches back to system mode. Requires an open vault.
  kit::Task<void> removePassphrase();
  // The first run in passphrase mode, for a desktop whose secret store cannot hold the key: a
  // new key sealed under `passphrase`, the vault left open. StateError when a description
  // exists (a vault is already there: nothing is replaced). The store is not touched.
  kit::Task<void> createWithPassphrase(std::string passphrase);

  bool openWithSystemNow();
  bool openWithPassphraseNow(std::string_view passphrase);
  void setPassphraseNow(std::string_view passphrase);
  void removePassphraseNow();
  void createWithPassphraseNow(std::string_view passphrase);
  // Whether "coffre.json" exists: false only before the first run made the vault.
  bool exists() const;

  // Whether "coffre.json" says mode "phrase"; reads the file at every call.
  bool isLocked() const;
  bool isOpen() const;

  // 32 bytes; StateError "Coffre fermé" when closed.
  Bytes subKey(std::string_view purpose) const;
  // Seal and open with the sub-key of "reglages".
  Bytes encrypt(const Bytes& plain) const;
  Bytes decrypt(const Bytes& blob) const;

  const std::filesystem::path& dataDir() const { return _dataDir; }
  std::filesystem::path descriptionPath() const { return _dataDir / "coffre.json"; }

  // Key-only operations, for any thread.
  static Bytes sealWith(const Bytes& key, const Bytes& plain) { return sealed::sealWith(key, plain); }
  static Bytes openWith(const Bytes& key, const Bytes& blob) { return sealed::openWith(key, blob); }
  static bool isSealed(const Bytes& bytes) { return sealed::isSealed(bytes); }

 private:
  struct Description;
  std::optional<Description> readDescription() const;
  void writeDescription(const Description& description) const;
  Bytes masterKey() const;
  void keep(Bytes key);

  mutable std::mutex _mutex;
  std::optional<Bytes> _masterKey;
  std::filesystem::path _dataDir;
  std::shared_ptr<SecretStore> _secrets;
};

}  // namespace brelo
