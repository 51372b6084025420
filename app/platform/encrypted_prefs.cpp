/*
 * Keeps the settings in memory as an ordered list of typed values and rewrites the whole encrypted
 * file at each change. Reads come from memory; a change updates the list, seals it at once and
 * queues the blob behind the previous write, so the file ends with the latest state. LegacyStore
 * and AsyncStore are two views of the same list, told apart by key prefix, and Preferences puts a
 * cache over the first. An instance must be installed before EncryptedPrefs::instance() or
 * Preferences::instance() is used.
 */
#include "platform/encrypted_prefs.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "kit/worker.h"
#include "platform/file_io.h"
#include "platform/vault.h"

namespace brelo {

namespace {

// Null until setInstance fills it; being a local static, it is built at first use.
std::unique_ptr<EncryptedPrefs>& installedSlot() {
  static std::unique_ptr<EncryptedPrefs> slot;
  return slot;
}

std::unique_ptr<Preferences>& preferencesSlot() {
  static std::unique_ptr<Preferences> slot;
  return slot;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The completer is taken by value so that the coroutine's frame keeps it alive during the wait.
kit::Task<void> awaitResult(kit::Completer<void> result) { co_await result.wait(); }

// The answer is true or the write's exception, never false.
kit::Task<bool> thenTrue(kit::Task<void> write) {
  co_await std::move(write);
  co_return true;
}

nlohmann::ordered_json toJson(const PrefValue& value) {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, PrefJson>) {
          // The text is parsed back so that the value is written as JSON again; written as a
          // string, {"a":1} would come back from the file as quoted text.
          return nlohmann::ordered_json::parse(v.text);
        } else {
          return nlohmann::ordered_json(v);
        }
      },
      value);
}

}  // namespace

// One write of the chain: `finished` completes (never fails) once the write is over.
struct EncryptedPrefs::WriteLink {
  kit::Completer<void> finished;
};

EncryptedPrefs::EncryptedPrefs(Vault& vault, std::filesystem::path file, PrefEntries values)
    : _vault(vault), _file(std::move(file)), _writer([](const std::filesystem::path& path, const Bytes& blob) {
        replaceFile(path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
      }) {
  // Going through store builds _index along with _values; a repeated key keeps its first position
  // and its last value.
  for (auto& [key, value] : values) store(std::move(key), std::move(value));
}

EncryptedPrefs::~EncryptedPrefs() = default;

// Reads the file into typed entries, or starts with none when there is no content to read. An
// unreadable file throws instead of giving empty settings, because the next save rewrites the
// whole file and would erase what it held.
std::unique_ptr<EncryptedPrefs> EncryptedPrefs::load(Vault& vault) {
  const std::filesystem::path file = vault.dataDir() / kFileName;
  PrefEntries values;
  if (auto bytes = readWholeFile(file)) {
    Bytes plain = vault.decrypt(*bytes);
    // The last argument turns parse exceptions off: bad text gives a discarded value, so the
    // decrypted bytes are wiped before the error is thrown.
    auto json = nlohmann::ordered_json::parse(plain.begin(), plain.end(), nullptr, false);
    sealed::wipe(plain);
    if (json.is_discarded() || !json.is_object()) throw StateError("reglages.chiffres illisible");
    for (auto it = json.begin(); it != json.end(); ++it) {
      const auto& v = it.value();
      // A null entry is dropped here, so it is also absent from the next file written.
      if (v.is_null()) continue;
      if (v.is_array()) {
        std::vector<std::string> list;
        for (const auto& item : v) {
          // Only lists of strings have a type here; one other item refuses the whole file. An
          // empty array loads as an empty list.
          if (!item.is_string()) throw StateError("reglages.chiffres illisible");
          list.push_back(item.get<std::string>());
        }
        values.emplace_back(it.key(), std::move(list));
      } else if (v.is_string()) {
        values.emplace_back(it.key(), v.get<std::string>());
      } else if (v.is_boolean()) {
        values.emplace_back(it.key(), v.get<bool>());
      } else if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        // A number above INT64_MAX, such as 9223372036854775808, does not fit the integer type and
        // is kept as its JSON text. This case must precede the integer one, which also accepts
        // unsigned numbers.
        values.emplace_back(it.key(), PrefJson{v.dump()});
      } else if (v.is_number_integer()) {
        values.emplace_back(it.key(), v.get<std::int64_t>());
      } else if (v.is_number_float()) {
        values.emplace_back(it.key(), v.get<double>());
      } else {
        // Any other value (an object) is kept unchanged.
        values.emplace_back(it.key(), PrefJson{v.dump()});
      }
    }
  }
  return std::unique_ptr<EncryptedPrefs>(new EncryptedPrefs(vault, file, std::move(values)));
}

// Loads on a worker, then installs the result. The vault must outlive the load; if the load
// throws, the instance already installed stays in place.
kit::Task<void> EncryptedPrefs::install(Vault& vault) {
  Vault* v = &vault;
  auto work = kit::onWorker([v] { return load(*v); });
  auto prefs = co_await std::move(work);
  setInstance(std::move(prefs));
}

kit::Task<void> EncryptedPrefs::install() { return install(Vault::instance()); }

EncryptedPrefs& EncryptedPrefs::instance() {
  if (!installedSlot()) throw StateError("Réglages pas encore ouverts");
  return *installedSlot();
}

bool EncryptedPrefs::isInstalled() { return installedSlot() != nullptr; }

void EncryptedPrefs::setInstance(std::unique_ptr<EncryptedPrefs> prefs) {
  // The cached Preferences was built from the outgoing instance's legacy store, so it goes first;
  // the next Preferences::instance() reads the new one. References taken earlier from either
  // instance() must not be used after this.
  Preferences::resetInstance();
  installedSlot() = std::move(prefs);
}

// _index gives each key's position in _values. An existing key is changed in place, which keeps
// its position in the file.
void EncryptedPrefs::store(std::string key, PrefValue value) {
  if (auto it = _index.find(key); it != _index.end()) {
    _values[it->second].second = std::move(value);
    return;
  }
  // The index comes first: the current size is the position the new entry will take (3 when three
  // are held), and the key is copied here before the next line moves it away.
  _index.emplace(key, _values.size());
  _values.emplace_back(std::move(key), std::move(value));
}

bool EncryptedPrefs::erase(std::string_view key) {
  auto it = _index.find(std::string(key));
  if (it == _index.end()) return false;
  _values.erase(_values.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Entries after the erased one move down, so the positions are rebuilt: with a, b, c, removing b
  // takes c from 2 to 1.
  _index.clear();
  for (std::size_t i = 0; i < _values.size(); ++i) _index.emplace(_values[i].first, i);
  return true;
}

// The pointer leads into _values; a later store or erase can invalidate it, so it must be read or
// copied before the next change.
const PrefValue* EncryptedPrefs::find(std::string_view key) const {
  auto it = _index.find(std::string(key));
  return it == _index.end() ? nullptr : &_values[it->second].second;
}

std::string EncryptedPrefs::toJsonText() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // Insertion into an ordered object keeps the order of _values in the file.
  for (const auto& [key, value] : _values) json[key] = toJson(value);
  return json.dump();
}

// Not a coroutine: the value is stored and the map sealed during the call itself, so a read just
// after sees the new value even before the task is awaited. The task reports only how the file
// write went.
kit::Task<void> EncryptedPrefs::_set(std::string key, PrefValue value) {
  store(std::move(key), std::move(value));
  return _save();
}

// The file is rewritten even when the key was absent.
kit::Task<void> EncryptedPrefs::_remove(std::string key) {
  erase(key);
  return _save();
}

kit::Task<void> EncryptedPrefs::_save() {
  // Sealed now: the blob holds the map exactly as it is at this call.
  std::string text = toJsonText();
  Bytes blob = _vault.encrypt(sealed::toBytes(text));
  sealed::wipe(text);

  auto link = std::make_shared<WriteLink>();
  // The new link becomes the end of the chain and this write waits for the old end. With saves A
  // then B, B's write starts after A's is over; unchained, the workers could finish in either
  // order and leave A's older map in the file.
  auto previous = std::exchange(_lastWrite, link);
  kit::Completer<void> result;
  // Spawned on its own, so the write does not depend on the caller awaiting the returned task.
  // Writer, path and blob are handed over as arguments, and the first write gets a null previous.
  kit::spawn(writeAfter(std::move(previous), link->finished, result, _writer, _file, std::move(blob)),
             "reglages");
  return awaitResult(std::move(result));
}

// Waits until the writes queued before this call are over. It does not report their failures,
// which go to the tasks of the saves themselves; with nothing ever queued it completes at once.
kit::Task<void> EncryptedPrefs::flush() {
  kit::Completer<void> result;
  if (!_lastWrite) {
    result.complete();
    return awaitResult(std::move(result));
  }
  // A link of its own in the chain (a link has one follower, which awaits it); it runs on its
  // own, like the writes, so that the chain goes on even when the caller stops waiting.
  auto link = std::make_shared<WriteLink>();
  auto previous = std::exchange(_lastWrite, link);
  kit::spawn(passAfter(std::move(previous), link->finished, result), "reglages");
  return awaitResult(std::move(result));
}

kit::Task<void> EncryptedPrefs::passAfter(std::shared_ptr<WriteLink> previous, kit::Completer<void> finished,
                                          kit::Completer<void> result) {
  try {
    // No null check is needed: flush calls this only when a link already exists.
    co_await previous->finished.wait();
  } catch (...) {
  }
  previous.reset();
  result.complete();
  finished.complete();
}

kit::Task<void> EncryptedPrefs::writeAfter(std::shared_ptr<WriteLink> previous, kit::Completer<void> finished,
                                           kit::Completer<void> result, FileWriter writer,
                                           std::filesystem::path file, Bytes blob) {
  if (previous) {
    // Whatever became of the previous write, this one follows it.
    try {
      co_await previous->finished.wait();
    } catch (...) {
    }
    previous.reset();
  }
  try {
    // The task is named first: g++ 12 destroys a lambda temporary of a co_await
    // expression twice when it holds non-trivial captures.
    auto write = kit::onWorker([writer, file, blob] { writer(file, blob); });
    co_await std::move(write);
    result.complete();
  } catch (...) {
    // The failure goes to this save's caller only; the next write still runs and carries the whole
    // map again.
    result.fail(std::current_exception());
  }
  // Reached after success and failure alike. A link left unfinished would block every later write
  // and flush.
  finished.complete();
}

// Copies the entries under a prefix, in stored order. The allow set holds full keys, prefix
// included; a null pointer means no filter, whereas an empty set selects nothing.
PrefEntries EncryptedPrefs::_select(std::string_view prefix, const std::set<std::string>* allow) const {
  PrefEntries out;
  for (const auto& [key, value] : _values) {
    if (!startsWith(key, prefix)) continue;
    if (allow && !allow->count(key)) continue;
    out.emplace_back(key, value);  // lists are copied with the variant
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// LegacyStore

PrefEntries LegacyStore::getAll() const { return _prefs._select(EncryptedPrefs::kClassicPrefix); }

// The type name is not needed, as the variant already carries the type.
kit::Task<bool> LegacyStore::setValue(std::string /*type*/, std::string key, PrefValue value) {
  return thenTrue(_prefs._set(std::move(key), std::move(value)));
}

kit::Task<bool> LegacyStore::remove(std::string key) { return thenTrue(_prefs._remove(std::move(key))); }

// ---------------------------------------------------------------------------------------------
// AsyncStore

template <class T>
std::optional<T> AsyncStore::_get(std::string_view name) const {
  std::string key(EncryptedPrefs::kAsyncPrefix);
  key.append(name);
  const PrefValue* value = _prefs.find(key);
  if (!value) return std::nullopt;
  if (const T* typed = std::get_if<T>(value)) return *typed;
  // A whole number written as 3 in the file loads as an integer, so a double is also read from
  // one. The reverse is not done: 3.5 asked for as an integer gives nothing.
  if constexpr (std::is_same_v<T, double>) {
    if (const auto* integer = std::get_if<std::int64_t>(value)) return static_cast<double>(*integer);
  }
  return std::nullopt;
}

std::optional<std::string> AsyncStore::getString(std::string_view name) const { return _get<std::string>(name); }
std::optional<bool> AsyncStore::getBool(std::string_view name) const { return _get<bool>(name); }
std::optional<std::int64_t> AsyncStore::getInt(std::string_view name) const { return _get<std::int64_t>(name); }
std::optional<double> AsyncStore::getDouble(std::string_view name) const { return _get<double>(name); }
std::optional<std::vector<std::string>> AsyncStore::getStringList(std::string_view name) const {
  return _get<std::vector<std::string>>(name);
}

// Callers use names without the prefix: it is added to the allow list before the selection and cut
// from the results. An empty allow list gives no entries.
PrefEntries AsyncStore::getPreferences(const std::set<std::string>& allowList) const {
  std::set<std::string> allowed;
  for (const auto& name : allowList) allowed.insert(std::string(EncryptedPrefs::kAsyncPrefix) + name);
  PrefEntries out = _prefs._select(EncryptedPrefs::kAsyncPrefix, &allowed);
  for (auto& entry : out) entry.first.erase(0, EncryptedPrefs::kAsyncPrefix.size());
  return out;
}

std::vector<std::string> AsyncStore::getKeys(const std::set<std::string>& allowList) const {
  std::vector<std::string> names;
  for (auto& entry : getPreferences(allowList)) names.push_back(std::move(entry.first));
  return names;
}

kit::Task<void> AsyncStore::setString(std::string name, std::string value) {
  return _prefs._set(std::string(EncryptedPrefs::kAsyncPrefix) + name, std::move(value));
}

kit::Task<void> AsyncStore::setStringList(std::string name, std::vector<std::string> value) {
  return _prefs._set(std::string(EncryptedPrefs::kAsyncPrefix) + name, std::move(value));
}

// ---------------------------------------------------------------------------------------------
// Preferences

Preferences::Preferences(LegacyStore& store) : _store(store) {
  // A copy of the classic entries, keyed with their prefix. put and remove keep it in step; a
  // change made directly on the LegacyStore would not show here.
  for (auto& [key, value] : store.getAll()) _cache.emplace(key, std::move(value));
}

Preferences& Preferences::instance() {
  auto& slot = preferencesSlot();
  // Built at first use. If no settings are installed this throws and the slot stays empty, so a
  // later call can still succeed.
  if (!slot) slot = std::make_unique<Preferences>(EncryptedPrefs::instance().legacy());
  return *slot;
}

void Preferences::resetInstance() { preferencesSlot().reset(); }

const PrefValue* Preferences::find(std::string_view name) const {
  auto it = _cache.find(std::string(EncryptedPrefs::kClassicPrefix) + std::string(name));
  return it == _cache.end() ? nullptr : &it->second;
}

namespace {
template <class T>
std::optional<T> typed(const PrefValue* value) {
  // An absent value and one of another type both give nothing; containsKey tells them apart.
  if (!value) return std::nullopt;
  if (const T* v = std::get_if<T>(value)) return *v;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> Preferences::getString(std::string_view name) const { return typed<std::string>(find(name)); }
std::optional<bool> Preferences::getBool(std::string_view name) const { return typed<bool>(find(name)); }
std::optional<std::int64_t> Preferences::getInt(std::string_view name) const { return typed<std::int64_t>(find(name)); }
std::optional<double> Preferences::getDouble(std::string_view name) const {
  const PrefValue* value = find(name);
  if (auto d = typed<double>(value)) return d;
  // An integer is widened to a double, as in AsyncStore.
  if (auto i = typed<std::int64_t>(value)) return static_cast<double>(*i);
  return std::nullopt;
}
std::optional<std::vector<std::string>> Preferences::getStringList(std::string_view name) const {
  return typed<std::vector<std::string>>(find(name));
}
// True whatever the type, so a getter may still give nothing for a name that exists.
bool Preferences::containsKey(std::string_view name) const { return find(name) != nullptr; }

kit::Task<bool> Preferences::put(const char* type, std::string name, PrefValue value) {
  std::string key = std::string(EncryptedPrefs::kClassicPrefix) + name;
  // The cache takes a copy first, so getters see the new value at once; key and value are then
  // moved into the store. If the write fails, the task throws and the cache keeps the new value.
  _cache[key] = value;
  return _store.setValue(type, std::move(key), std::move(value));
}

kit::Task<bool> Preferences::setString(std::string name, std::string value) {
  return put("String", std::move(name), std::move(value));
}
kit::Task<bool> Preferences::setBool(std::string name, bool value) { return put("Bool", std::move(name), value); }
kit::Task<bool> Preferences::setInt(std::string name, std::int64_t value) {
  return put("Int", std::move(name), value);
}
kit::Task<bool> Preferences::setDouble(std::string name, double value) {
  return put("Double", std::move(name), value);
}
kit::Task<bool> Preferences::setStringList(std::string name, std::vector<std::string> value) {
  return put("StringList", std::move(name), std::move(value));
}
kit::Task<bool> Preferences::remove(std::string name) {
  std::string key = std::string(EncryptedPrefs::kClassicPrefix) + name;
  // Erased from the cache before the key is moved into the store's call.
  _cache.erase(key);
  return _store.remove(std::move(key));
}

}  // namespace brelo
