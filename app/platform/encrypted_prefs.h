#pragma once
// The sealed settings: every preference of the application in one key-value map, kept in
// memory and written whole, sealed by the vault (sub-key "reglages"), to "reglages.chiffres".
//
// Two interfaces sit on the one map, as the rest of the program knows them:
// - the classic interface, `Preferences` (typed getters answered from a copy loaded once,
//   setters that complete when the file is written), stored under "reglage." + name;
// - the asynchronous interface, `AsyncStore`, stored under "async." + name.
// A preference written through one is not visible under the same name through the other.
//
// Writes are chained: each change seals the whole map at once, in the caller's turn, and its
// file write starts after the previous write has finished, whatever that write's outcome.
// A failed write fails only the task of its own change; the map in memory keeps the value,
// and later changes are written as usual.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kit/completer.h"
#include "kit/task.h"
#include "platform/sealed_blob.h"

namespace brelo {

class Vault;
class EncryptedPrefs;

// A member of the file that is none of the kinds the interfaces write (a JSON object, a number
// beyond 64 bits): kept as it was read, as its JSON text, and written back unchanged.
struct PrefJson {
  std::string text;
  bool operator==(const PrefJson&) const = default;
};

using PrefValue = std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>, PrefJson>;
// Entries in insertion order.
using PrefEntries = std::vector<std::pair<std::string, PrefValue>>;

// The classic interface's back end.
class LegacyStore {
 public:
  explicit LegacyStore(EncryptedPrefs& prefs) : _prefs(prefs) {}
  // Every entry whose key begins with the classic prefix, keys as stored. Filters that a
  // caller may ask for are not applied (the classic interface filters its own copy).
  PrefEntries getAll() const;
  // True once the file holding the value is written. `type` ("String", "Bool", "Int",
  // "Double", "StringList") is informative only: the value carries its type.
  kit::Task<bool> setValue(std::string type, std::string key, PrefValue value);
  kit::Task<bool> remove(std::string key);

 private:
  EncryptedPrefs& _prefs;
};

// The asynchronous interface's back end.
class AsyncStore {
 public:
  explicit AsyncStore(EncryptedPrefs& prefs) : _prefs(prefs) {}
  std::optional<std::string> getString(std::string_view name) const;
  std::optional<bool> getBool(std::string_view name) const;
  std::optional<std::int64_t> getInt(std::string_view name) const;
  // An integer is answered as a floating-point number.
  std::optional<double> getDouble(std::string_view name) const;
  std::optional<std::vector<std::string>> getStringList(std::string_view name) const;
  // Name (without the prefix) to value of the entries whose name is allowed.
  PrefEntries getPreferences(const std::set<std::string>& allowList) const;
  std::vector<std::string> getKeys(const std::set<std::string>& allowList) const;
  // Completes when the file holding the value is written.
  kit::Task<void> setString(std::string name, std::string value);
  kit::Task<void> setStringList(std::string name, std::vector<std::string> value);

 private:
  template <class T>
  std::optional<T> _get(std::string_view name) const;
  EncryptedPrefs& _prefs;
};

class EncryptedPrefs {
 public:
  static constexpr std::string_view kFileName = "reglages.chiffres";
  // Eight characters ending with a full stop, put before every classic preference name.
  static constexpr std::string_view kClassicPrefix = "reglage.";
  static constexpr std::string_view kAsyncPrefix = "async.";

  using FileWriter = std::function<void(const std::filesystem::path&, const Bytes&)>;

  // Loads "reglages.chiffres" of the vault's data folder (an absent file gives an empty map)
  // and makes the instance the one both interfaces use. Fails, leaving the file untouched,
  // when it does not open with the vault's key or is not a JSON object.
  static kit::Task<void> install(Vault& vault);
  // The same with the process-wide vault.
  static kit::Task<void> install();
  // The same on the calling thread, without installing: for tests and tools.
  static std::unique_ptr<EncryptedPrefs> load(Vault& vault);
  // The installed instance; StateError when `install` has not run.
  static EncryptedPrefs& instance();
  static bool isInstalled();
  // Installs `prefs` (or none) as the process's settings.
  static void setInstance(std::unique_ptr<EncryptedPrefs> prefs);

  ~EncryptedPrefs();

  LegacyStore& legacy() { return _legacy; }
  AsyncStore& async() { return _async; }

  // Stores the value under the stored key and saves; completes when that file is written.
  kit::Task<void> _set(std::string key, PrefValue value);
  kit::Task<void> _remove(std::string key);
  // Seals the whole map now; the write follows the previous one. Completes when written.
  kit::Task<void> _save();
  // Completes once every write started before the call is over, whatever its outcome (each
  // write's own task reports its failure). The end of the program waits for it, so that a
  // change made just before quitting is on disk and no half-written file is left behind.
  kit::Task<void> flush();
  // A copy of the entries whose stored key begins with `prefix` and, when given, is allowed.
  PrefEntries _select(std::string_view prefix, const std::set<std::string>* allow = nullptr) const;

  const PrefValue* find(std::string_view key) const;
  const std::filesystem::path& file() const { return _file; }
  // Replaces the file write (tests inject failures through it).
  void setFileWriter(FileWriter writer) { _writer = std::move(writer); }

 private:
  struct WriteLink;
  EncryptedPrefs(Vault& vault, std::filesystem::path file, PrefEntries values);
  void store(std::string key, PrefValue value);
  bool erase(std::string_view key);
  std::string toJsonText() const;
  static kit::Task<void> passAfter(std::shared_ptr<WriteLink> previous, kit::Completer<void> finished,
                                   kit::Completer<void> result);
  static kit::Task<void> writeAfter(std::shared_ptr<WriteLink> previous, kit::Completer<void> finished,
                                    kit::Completer<void> result, FileWriter writer,
                                    std::filesystem::path file, Bytes blob);

  Vault& _vault;
  std::filesystem::path _file;
  PrefEntries _values;
  std::unordered_map<std::string, std::size_t> _index;
  std::shared_ptr<WriteLink> _lastWrite;  // none: completed
  FileWriter _writer;
  LegacyStore _legacy{*this};
  AsyncStore _async{*this};
};

// The classic interface: typed preferences by name. Its getters answer from a copy of the
// classic entries loaded at first use; its setters update the copy at once and complete when
// the file is written (true), or fail with the write's error.
class Preferences {
 public:
  explicit Preferences(LegacyStore& store);
  // The classic interface of the installed settings.
  static Preferences& instance();
  static void resetInstance();

  std::optional<std::string> getString(std::string_view name) const;
  std::optional<bool> getBool(std::string_view name) const;
  std::optional<std::int64_t> getInt(std::string_view name) const;
  std::optional<double> getDouble(std::string_view name) const;
  std::optional<std::vector<std::string>> getStringList(std::string_view name) const;
  bool containsKey(std::string_view name) const;

  kit::Task<bool> setString(std::string name, std::string value);
  kit::Task<bool> setBool(std::string name, bool value);
  kit::Task<bool> setInt(std::string name, std::int64_t value);
  kit::Task<bool> setDouble(std::string name, double value);
  kit::Task<bool> setStringList(std::string name, std::vector<std::string> value);
  kit::Task<bool> remove(std::string name);

 private:
  const PrefValue* find(std::string_view name) const;
  kit::Task<bool> put(const char* type, std::string name, PrefValue value);

  LegacyStore& _store;
  std::unordered_map<std::string, PrefValue> _cache;  // stored keys
};

}  // namespace brelo
