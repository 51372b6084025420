/*
 * Keeps secrets in a map and, while the matching flag is set, makes reads, writes or removals
 * throw SecretStoreError before they touch it, so a test can fail one kind of operation and
 * inspect the entries directly.
 */
#pragma once
// An in-memory secret store that can be told to fail, for the vault's unit tests.

#include <map>
#include <string>

#include "platform/secret_store.h"

namespace brelo::testing {

class FakeSecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& key) override {
    if (failReads) throw SecretStoreError("trousseau indisponible");
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& key, const std::string& value) override {
    if (failWrites) throw SecretStoreError("trousseau indisponible");
    entries[key] = value;
  }
  void remove(const std::string& key) override {
    if (failRemoves) throw SecretStoreError("trousseau indisponible");
    // Removing an absent key does nothing and does not throw.
    entries.erase(key);
  }

  std::map<std::string, std::string> entries;
  bool failReads = false;
  bool failWrites = false;
  bool failRemoves = false;
};

}  // namespace brelo::testing
