/*
 * Creates, opens and re-homes a 32-byte master key, and hands out keys derived from it. Opening
 * first reads the description file, which decides whether the key comes from the secret store or
 * is unsealed with a key stretched from the passphrase; both paths end in keep(), which fills
 * _masterKey. Later operations copy the key out under _mutex through masterKey(), work on the copy
 * and wipe it. Mode changes therefore need an open vault, and they store the key in its new home
 * before the old one gives it up.
 */
#include "platform/vault.h"

#include "kit/services.h"
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"

namespace brelo {

namespace {

const char kClosed[] = "Coffre fermé";
const char kMissingKey[] = "Clé du coffre introuvable dans le système";

std::unique_ptr<Vault>& instanceSlot() {
  static std::unique_ptr<Vault> slot;
  return slot;
}

std::mutex& instanceMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// What "coffre.json" says. The passphrase members are present in mode "phrase" only.
struct Vault::Description {
  std::string mode;
  std::optional<std::string> salt;       // "sel"
  std::optional<long long> iterations;   // "iterations"
  std::optional<std::string> sealedKey;  // "cle"

  // Another value, or the empty string left when the member is missing or not a string, counts as
  // system mode.
  bool passphraseMode() const { return mode == "phrase"; }
};

Vault::Vault(std::filesystem::path dataDir, std::shared_ptr<SecretStore> secrets)
    : _dataDir(std::move(dataDir)), _secrets(std::move(secrets)) {}

Vault::~Vault() {
  // Overwrites the key bytes before their memory is released.
  if (_masterKey) sealed::wipe(*_masterKey);
}

Vault& Vault::instance() {
  return kit::serviceOr<Vault>([]() -> Vault& {
    // The lock covers both the test and the creation, so two threads arriving together on first
    // use share one vault.
    std::lock_guard lock(instanceMutex());
    auto& slot = instanceSlot();
    if (!slot) slot = std::make_unique<Vault>(defaultDataDir(), makeSystemSecretStore());
    return *slot;
  });
}

// The previous vault is destroyed here, so references obtained earlier from instance() must no
// longer be in use.
void Vault::replaceInstance(std::unique_ptr<Vault> vault) {
  std::lock_guard lock(instanceMutex());
  instanceSlot() = std::move(vault);
}

std::filesystem::path Vault::defaultDataDir() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME such as "data" is ignored and the HOME branch decides.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw StateError("Dossier de l’application introuvable");
  }
  return base / "fr.levarlette.LeVarlette";
}

// No bytes means no vault yet, while unreadable JSON throws: a damaged description must not pass
// for a first run, which would make a new key. Members of the wrong type stay unset, and the
// opening code checks for them.
std::optional<Vault::Description> Vault::readDescription() const {
  auto bytes = readWholeFile(descriptionPath());
  if (!bytes) return std::nullopt;
  // The last argument makes a syntax error come back as a discarded value instead of an exception.
  nlohmann::json json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw StateError("coffre.json illisible");
  Description d;
  if (auto it = json.find("mode"); it != json.end() && it->is_string()) d.mode = it->get<std::string>();
  if (auto it = json.find("sel"); it != json.end() && it->is_string()) d.salt = it->get<std::string>();
  if (auto it = json.find("iterations"); it != json.end() && it->is_number_integer())
    d.iterations = it->get<long long>();
  if (auto it = json.find("cle"); it != json.end() && it->is_string()) d.sealedKey = it->get<std::string>();
  return d;
}

// In mode "phrase" the three optional members are dereferenced unchecked, so the caller must have
// filled them.
void Vault::writeDescription(const Description& d) const {
  nlohmann::ordered_json json;
  json["mode"] = d.mode;
  if (d.passphraseMode()) {
    json["sel"] = *d.salt;
    json["iterations"] = *d.iterations;
    json["cle"] = *d.sealedKey;
  }
  replaceFile(descriptionPath(), json.dump());
}

// Returns a copy, which the caller wipes after use. The mutex is not recursive: masterKey(),
// keep() and isOpen() must not be called with it held.
Bytes Vault::masterKey() const {
  std::lock_guard lock(_mutex);
  if (!_masterKey) throw StateError(kClosed);
  return *_masterKey;
}

void Vault::keep(Bytes key) {
  if (key.size() != sealed::kKeySize) throw StateError("Clé du coffre de taille invalide");
  std::lock_guard lock(_mutex);
  if (_masterKey) sealed::wipe(*_masterKey);
  _masterKey = std::move(key);
}

bool Vault::isOpen() const {
  std::lock_guard lock(_mutex);
  return _masterKey.has_value();
}

bool Vault::openWithSystemNow() {
  const auto description = readDescription();
  if (description && description->passphraseMode()) return false;
  std::optional<std::string> secret = _secrets->read(kSecretKeyName);
  if (!secret) {
    // A description without a key (a fresh keyring, say): nothing is created, so nothing
    // existing is overwritten under a new key.
    if (description) throw StateError(kMissingKey);
    Bytes key = sealed::randomBytes(sealed::kKeySize);
    std::string text = sealed::toBase64(key);
    // The key goes to the secret store before the description says "systeme", so a crash
    // between the two leaves a key and no description, which the next start opens.
    _secrets->write(kSecretKeyName, text);
    sealed::wipe(text);
    writeDescription(Description{"systeme", {}, {}, {}});
    keep(std::move(key));
    return true;
  }
  // A stored text that decodes to another length than 32 bytes is refused by keep().
  Bytes key = sealed::fromBase64(*secret);
  sealed::wipe(*secret);
  keep(std::move(key));
  return true;
}

bool Vault::openWithPassphraseNow(std::string_view passphrase) {
  const auto description = readDescription();
  if (!description || !description->passphraseMode()) return openWithSystemNow();
  if (!description->salt || !description->iterations || !description->sealedKey)
    throw StateError("coffre.json incomplet");
  // The upper bound also makes the cast to int below exact, since 100,000,000 is under
  // 2,147,483,647.
  if (*description->iterations <= 0 || *description->iterations > 100'000'000)
    throw StateError("coffre.json incomplet");
  const Bytes salt = sealed::fromBase64(*description->salt);
  const Bytes sealedKey = sealed::fromBase64(*description->sealedKey);
  Bytes passKey = sealed::passphraseKey(passphrase, salt, static_cast<int>(*description->iterations));
  try {
    Bytes key = sealed::openWith(passKey, sealedKey);
    sealed::wipe(passKey);
    keep(std::move(key));
    return true;
  } catch (const AuthenticationError&) {
    // A failed unsealing leaves _masterKey as it was, so another passphrase can be tried.
    sealed::wipe(passKey);
    return false;
  } catch (const ArgumentError&) {
    sealed::wipe(passKey);
    return false;
  }
}

void Vault::setPassphraseNow(std::string_view passphrase) {
  // Throws when the vault is closed, before anything is written. The master key itself stays the
  // same; a fresh salt and passphrase key merely wrap it anew.
  Bytes key = masterKey();
  const Bytes salt = sealed::randomBytes(16);
  Bytes passKey = sealed::passphraseKey(passphrase, salt, kIterations);
  const Bytes sealedKey = sealed::sealWith(passKey, key);
  sealed::wipe(passKey);
  sealed::wipe(key);
  // The sealed key is on disk (flushed and renamed into place) before the secret store
  // forgets the key: a crash between the two steps leaves both copies, never none.
  writeDescription(Description{"phrase", sealed::toBase64(salt), kIterations, sealed::toBase64(sealedKey)});
  _secrets->remove(kSecretKeyName);
}

void Vault::removePassphraseNow() {
  Bytes key = masterKey();
  std::string text = sealed::toBase64(key);
  sealed::wipe(key);
  // The key is back in the secret store before the description stops holding it.
  _secrets->write(kSecretKeyName, text);
  sealed::wipe(text);
  writeDescription(Description{"systeme", {}, {}, {}});
}

void Vault::createWithPassphraseNow(std::string_view passphrase) {
  if (readDescription()) throw StateError("Coffre déjà créé");
  Bytes key = sealed::randomBytes(sealed::kKeySize);
  const Bytes salt = sealed::randomBytes(16);
  Bytes passKey = sealed::passphraseKey(passphrase, salt, kIterations);
  const Bytes sealedKey = sealed::sealWith(passKey, key);
  sealed::wipe(passKey);
  writeDescription(Description{"phrase", sealed::toBase64(salt), kIterations, sealed::toBase64(sealedKey)});
  // Kept last, so a failed write leaves the vault closed rather than open on a key that was not
  // saved.
  keep(std::move(key));
}

bool Vault::exists() const { return std::filesystem::exists(descriptionPath()); }

// Tells the mode, not the state: it stays true after the passphrase has opened the vault.
bool Vault::isLocked() const {
  const auto description = readDescription();
  return description && description->passphraseMode();
}

Bytes Vault::subKey(std::string_view purpose) const {
  Bytes key = masterKey();
  Bytes out = sealed::subKey(key, purpose);
  sealed::wipe(key);
  return out;
}

Bytes Vault::encrypt(const Bytes& plain) const {
  Bytes key = subKey("reglages");
  Bytes out = sealed::sealWith(key, plain);
  sealed::wipe(key);
  return out;
}

Bytes Vault::decrypt(const Bytes& blob) const {
  Bytes key = subKey("reglages");
  try {
    Bytes out = sealed::openWith(key, blob);
    sealed::wipe(key);
    return out;
  } catch (...) {
    // The sub-key is wiped on failure too, and the same exception goes on to the caller.
    sealed::wipe(key);
    throw;
  }
}

}  // namespace brelo
