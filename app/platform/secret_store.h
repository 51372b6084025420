#pragma once
// The desktop's secret store, behind an interface so that tests can use an in-memory one.
// Calls block (a D-Bus round trip for the real store): callers run them off the UI thread.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelo {

// A failure of the secret store itself (no Secret Service, a locked collection, D-Bus errors).
class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value stored under `key`, or none when there is no entry.
  virtual std::optional<std::string> read(const std::string& key) = 0;
  // Creates or replaces the entry.
  virtual void write(const std::string& key, const std::string& value) = 0;
  // Removes the entry; no error when there is none.
  virtual void remove(const std::string& key) = 0;
};

// The Secret Service of the desktop session, through libsecret (default collection).
std::shared_ptr<SecretStore> makeSystemSecretStore();

}  // namespace brelo
