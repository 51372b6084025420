/*
 * Stores secrets in the desktop keyring through libsecret's blocking calls, one entry per key
 * name. Read, write and remove look entries up by the same schema and "key" attribute, and turn a
 * GError into a SecretStoreError through fail.
 */
#include <libsecret/secret.h>

#include "platform/secret_store.h"

namespace brelo {

namespace {

// Entries are told apart by one attribute holding the key name, under the application's
// own schema, so that other programs' entries never match.
const SecretSchema* schema() {
  // Static because callers receive a pointer to it; the null name ends the attribute list.
  static const SecretSchema s = {
      "fr.levarlette.LeVarlette",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error; the message is copied out before the error that holds it is freed.
[[noreturn]] void fail(GError* error, const char* what) {
  std::string message = std::string(what) + " : " + (error ? error->message : "erreur inconnue");
  if (error) g_error_free(error);
  throw SecretStoreError(message);
}

class LibsecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& key) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) fail(error, "Lecture du trousseau impossible");
    // Null without an error means no entry, so the error has to be tested first.
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);  // wipes the copy held by libsecret
    return out;
  }

  void write(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    // The key serves both as the entry's visible label and as its lookup attribute; the last
    // nullptr ends the attribute list.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, key.c_str(),
                                             value.c_str(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error || !ok) fail(error, "Écriture dans le trousseau impossible");
  }

  void remove(const std::string& key) override {
    GError* error = nullptr;
    // The returned boolean is ignored because it is also false when nothing matched.
    secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) fail(error, "Suppression dans le trousseau impossible");
  }
};

}  // namespace

std::shared_ptr<SecretStore> makeSystemSecretStore() { return std::make_shared<LibsecretStore>(); }

}  // namespace brelo
