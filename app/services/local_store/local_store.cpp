#include "services/local_store/local_store.h"

#include "kit/services.h"
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/worker.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/json_parse.h"
#include "matrix/log.h"
#include "matrix/room.h"
#include "matrix/timeline.h"
#include "platform/encrypted_prefs.h"
#include "platform/file_io.h"
#include "platform/vault.h"
#include "services/local_store/backup_zip.h"
#include "services/local_store/colis_name.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
// The latest time the clock's type holds (in the year 2262), in milliseconds.
constexpr std::int64_t kLatestMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kit::WallTime::duration::max()).count();
// An index larger than this is not one the store wrote.
constexpr std::size_t kMaxIndexBytes = std::size_t(64) << 20;

std::unique_ptr<LocalStore>& slot() {
  static std::unique_ptr<LocalStore> store;
  return store;
}

std::string_view view(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::optional<std::string> stringAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing key, or one of another type, reads 0; so does a negative count.
std::int64_t integerAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  return 0;
}

// Reads JSON that came from a file: bounded in size and depth, valid UTF-8, keys kept in the
// order of the text. Null when it is not a JSON object.
std::optional<Json> parseObject(std::string_view text) {
  // The bounded reader checks what the ordered parse then reads without limits.
  matrix::ParsedJson checked = matrix::parseJson(text, {.maxBytes = kMaxIndexBytes});
  if (!checked.ok() || !checked.value.is_object()) return std::nullopt;
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string dumpCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void logWarning(const std::string& message) { matrix::log(matrix::LogLevel::Warning, message); }

// Awaits a settings write; a failure is only logged (the settings in memory hold the value, and
// the next write of the file carries it).
kit::Task<void> storeSetting(kit::Task<bool> write) {
  try {
    co_await std::move(write);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    matrix::log(matrix::LogLevel::Warning, std::string("Réglage des colis non enregistré : ") + e.what());
  }
}

// Clears a flag of the store when the scope ends, also when the task is destroyed where it
// waits; not once the store is gone.
struct FlagReset {
  bool& flag;
  kit::AliveToken alive;
  ~FlagReset() {
    if (alive) flag = false;
  }
};

}  // namespace

const char* storedName(AutoSave value) {
  switch (value) {
    case AutoSave::wifi:
      return "wifi";
    case AutoSave::always:
      return "always";
    case AutoSave::never:
      break;
  }
  return "never";
}

std::string label(AutoSave value) {
  switch (value) {
    case AutoSave::wifi:
      return tr("En Wi-Fi seulement");
    case AutoSave::always:
      return tr("Toujours (Wi-Fi et données mobiles)");
    case AutoSave::never:
      break;
  }
  return tr("Seulement ceux que j’ouvre");
}

AutoSave autoSaveFromName(std::string_view name) {
  if (name == "wifi") return AutoSave::wifi;
  if (name == "always") return AutoSave::always;
  return AutoSave::never;
}

ColisExpired::ColisExpired() : std::runtime_error(tr("Cette pièce jointe a expiré sur le serveur de Brelo")) {}

NotABackupError::NotABackupError() : std::runtime_error(tr("Ce fichier n’est pas une sauvegarde.")) {}

struct LocalStore::WriteLink {
  kit::Completer<void> done;
};

LocalStore::Claim::Claim(LocalStore& store, std::string id, std::string file)
    : _store(store), _alive(store._life.token()), _id(std::move(id)), _file(std::move(file)) {
  _store._saving.insert(_id);
  _store._writing.insert(_file);
}

LocalStore::Claim::~Claim() {
  if (!_alive) return;  // the store went while the write waited
  _store._saving.erase(_id);
  _store._writing.erase(_file);
}

LocalStore& LocalStore::instance() {
  return kit::serviceOr<LocalStore>([]() -> LocalStore& {
    if (!slot()) slot() = std::make_unique<LocalStore>();
    return *slot();
  });
}

void LocalStore::replaceInstance(std::unique_ptr<LocalStore> store) { slot() = std::move(store); }

LocalStore::LocalStore() = default;

LocalStore::LocalStore(Setup setup) : _setup(std::move(setup)) {}

LocalStore::~LocalStore() {
  // Calls that callers started and that still wait (a worker's write, a setting) stop where they
  // resume instead of touching this store.
  _life.end();
  _tasks.end();
}

Vault& LocalStore::vault() const { return _setup.vault ? *_setup.vault : Vault::instance(); }

kit::Clock& LocalStore::clock() const { return _setup.clock ? *_setup.clock : kit::Clock::current(); }

Bytes LocalStore::fileKey() const { return vault().subKey(kFilePurpose); }

std::string LocalStore::backupFileName(int year, int month, int day) {
  char date[32];
  std::snprintf(date, sizeof date, "%d-%02d-%02d", year, month, day);
  return std::string("varlette-sauvegarde-") + date + ".zip";
}

// --- Start --------------------------------------------------------------------------------

kit::Task<void> LocalStore::init(matrix::Client& client) {
  if (_started || _starting) co_return;
  const kit::AliveToken alive = _life.token();
  _starting = true;
  FlagReset starting{_starting, alive};
  _folder = _setup.folder.empty() ? vault().dataDir() / kFolderName : _setup.folder;
  std::filesystem::create_directories(_folder);
  ::chmod(_folder.c_str(), 0700);

  // The settings first, their writes started in this very turn: a quit that comes right after
  // the start-up waits for them like for any write asked for before it.
  Preferences& prefs = Preferences::instance();
  if (prefs.getBool(kAutoSaveResetKey) != true) {
    // Once: every installation starts again from "only what I open".
    kit::spawn(storeSetting(prefs.setString(kAutoSaveKey, storedName(AutoSave::never))), "colis : réglage");
    kit::spawn(storeSetting(prefs.setBool(kAutoSaveResetKey, true)), "colis : réglage");
  }
  _autoSave = autoSaveFromName(prefs.getString(kAutoSaveKey).value_or(""));
  for (std::string& id : prefs.getStringList(kHiddenKey).value_or(std::vector<std::string>{}))
    _hidden.insert(std::move(id));

  // The index: any failure (no file, a blob that does not open, bad JSON) starts empty.
  try {
    Bytes key = fileKey();
    auto work = kit::onWorker([path = _folder / colis::kIndexFileName, key]() -> std::optional<std::string> {
      std::optional<Bytes> bytes = readWholeFile(path);
      if (!bytes) return std::nullopt;
      if (Vault::isSealed(*bytes)) bytes = Vault::openWith(key, *bytes);
      return std::string(view(*bytes));
    });
    std::optional<std::string> text = co_await std::move(work);
    alive.check();
    if (text) {
      if (std::optional<Json> index = parseObject(*text)) {
        for (auto& [id, entry] : index->items())
          if (entry.is_object() && !has(id)) put(id, std::move(entry));
      }
    }
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    _index.clear();
    _byId.clear();
  }
  _started = true;

  _client = &client;
  _timeline = client.timelineEvents.listen([this](const matrix::Event& event) { onTimelineEvent(event); });
  _roomChanges = client.timelineChanged.listen([this](const std::string& roomId) { onRoomChanged(roomId); });
}

// --- Automatic keeping ----------------------------------------------------------------------

void LocalStore::onTimelineEvent(const matrix::Event& event) {
  if (!_client || event.isState()) return;
  if (event.sender() == _client->userId() || !event.eventId().starts_with('$') || has(event.eventId())) return;
  if (event.type() == "m.room.encrypted") {
    // Sealed for now: the crypto layer opens it in place a moment later (past the sync's own
    // budget, or once its key arrives). It is looked at again then.
    _sealed.emplace_back(event.roomId(), event.eventId());
    if (_sealed.size() > kMaxSealed) _sealed.pop_front();
    return;
  }
  offer(event);
}

void LocalStore::onRoomChanged(const std::string& roomId) {
  if (_sealed.empty() || !_client) return;
  const matrix::Room* room = _client->room(roomId);
  if (!room) return;
  std::vector<matrix::Event> opened;
  for (auto it = _sealed.begin(); it != _sealed.end();) {
    const matrix::Event* event = it->first == roomId ? room->timeline().find(it->second) : nullptr;
    if (!event || event->type() == "m.room.encrypted") {
      ++it;
      continue;
    }
    opened.push_back(*event);
    it = _sealed.erase(it);
  }
  for (const matrix::Event& event : opened)
    if (!has(event.eventId())) offer(event);
}

void LocalStore::offer(const matrix::Event& event) {
  const nlohmann::json& content = event.content();
  auto url = content.find("url");
  auto file = content.find("file");
  const bool attachment = (url != content.end() && url->is_string()) || (file != content.end() && file->is_object());
  if (!attachment) return;
  _pending.push_back(event);
  _tasks.spawn(_drain(), "colis : mise de côté");
}

kit::Task<void> LocalStore::_drain() {
  if (_draining) co_return;
  _draining = true;
  FlagReset running{_draining, _life.token()};
  while (!_pending.empty()) {
    if (!co_await _networkAllows()) {
      _pending.clear();
      break;
    }
    matrix::Event event = std::move(_pending.front());
    _pending.pop_front();
    if (has(event.eventId())) continue;
    try {
      ColisFile file = co_await download(*_client, event);
      co_await save(std::move(file.bytes), event.eventId(), std::move(file.mimeType), std::move(file.name),
                    event.roomId());
    } catch (const kit::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      logWarning(std::string("Colis non mis de côté : ") + e.what());
    }
  }
}

kit::Task<bool> LocalStore::_networkAllows() {
  switch (_autoSave) {
    case AutoSave::always:
      co_return true;
    case AutoSave::never:
      co_return false;
    case AutoSave::wifi:
      break;
  }
  try {
    // One await per statement: g++ 12 frees the result of a conditional of two awaits twice.
    std::vector<NetworkKind> kinds;
    if (_setup.networkKinds) {
      kinds = co_await _setup.networkKinds();
    } else {
      kinds = co_await currentNetworkKinds();
    }
    co_return includesWifiOrEthernet(kinds);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    logWarning(std::string("Type de réseau inconnu : ") + e.what());
    co_return true;
  }
}

kit::Task<ColisFile> LocalStore::download(matrix::Client& client, const matrix::Event& event) {
  if (_setup.download) co_return co_await _setup.download(client, event);
  ColisFile file;
  file.bytes = co_await ops::attachment(client, event);
  const nlohmann::json& content = event.content();
  if (auto it = content.find("filename"); it != content.end() && it->is_string() && !it->get<std::string>().empty()) {
    file.name = it->get<std::string>();
  } else if (auto body = content.find("body"); body != content.end() && body->is_string()) {
    file.name = body->get<std::string>();
  }
  if (file.name.empty()) file.name = "colis";
  if (auto info = content.find("info"); info != content.end() && info->is_object()) {
    if (auto mime = info->find("mimetype"); mime != info->end() && mime->is_string())
      file.mimeType = mime->get<std::string>();
  }
  co_return file;
}

// --- The index ------------------------------------------------------------------------------

void LocalStore::put(std::string id, nlohmann::ordered_json object) {
  if (auto it = _byId.find(id); it != _byId.end()) {
    it->second->object = std::move(object);
    return;
  }
  _index.push_back(Entry{id, std::move(object)});
  _byId.emplace(std::move(id), std::prev(_index.end()));
}

bool LocalStore::take(const std::string& id) {
  auto it = _byId.find(id);
  if (it == _byId.end()) return false;
  _index.erase(it->second);
  _byId.erase(it);
  return true;
}

std::optional<std::filesystem::path> LocalStore::storedPath(const nlohmann::ordered_json& object) const {
  std::optional<std::string> file = stringAt(object, "file");
  // Only a plain stored name ever reaches the file system.
  if (!file || !colis::isStoredFileName(*file)) return std::nullopt;
  return _folder / *file;
}

std::string LocalStore::indexText(const std::set<std::string>* only) const {
  Json index = Json::object();
  for (const Entry& entry : _index)
    if (!only || only->count(entry.id)) index[entry.id] = entry.object;
  return dumpCompact(index);
}

kit::Task<void> LocalStore::rewriteIndex() {
  if (!_started) co_return;
  const kit::AliveToken alive = _life.token();
  // The index as it is now; written after every rewrite asked for before this one.
  std::string text = indexText();
  Bytes key = fileKey();
  std::shared_ptr<WriteLink> previous = std::move(_lastIndexWrite);
  auto mine = std::make_shared<WriteLink>();
  _lastIndexWrite = mine;
  struct Finish {
    std::shared_ptr<WriteLink> link;
    ~Finish() { link->done.complete(); }
  } finish{mine};
  if (previous) {
    try {
      co_await previous->done.wait();
    } catch (const std::exception&) {
      // The previous write's own task reports its failure.
    }
    alive.check();
  }
  auto work = kit::onWorker([path = _folder / colis::kIndexFileName, text = std::move(text), key] {
    replaceFile(path, view(Vault::sealWith(key, toBytes(text))));
  });
  co_await std::move(work);
}

void LocalStore::bump() { revision.set(revision.value() + 1); }

// --- Keeping and reading --------------------------------------------------------------------

kit::Task<void> LocalStore::save(std::string bytes, std::string eventId, std::optional<std::string> mimeType,
                                 std::string fileName, std::optional<std::string> roomId) {
  if (!_started || has(eventId) || _saving.count(eventId)) co_return;
  const std::string file = colis::storedFileName(eventId, fileName);
  // Another write of the same stored file is under way (a restore, or an id that filters to the
  // same name): two writers would share its temporary file.
  if (_writing.count(file)) co_return;
  const kit::AliveToken alive = _life.token();
  Claim claim{*this, eventId, file};
  const auto size = static_cast<std::int64_t>(bytes.size());
  Bytes key = fileKey();
  // The bytes move to the worker as they are: even their copy stays off the main loop.
  auto work = kit::onWorker([path = _folder / file, plain = std::move(bytes), key] {
    replaceFile(path, view(Vault::sealWith(key, toBytes(plain))));
  });
  co_await std::move(work);
  alive.check();

  Json entry = Json::object();
  entry["file"] = file;
  entry["name"] = fileName;
  entry["mime"] = mimeType ? Json(*mimeType) : Json(nullptr);
  entry["size"] = size;
  entry["room"] = roomId ? Json(*roomId) : Json(nullptr);
  entry["saved"] = clock().wallNowMs();
  put(eventId, std::move(entry));
  co_await rewriteIndex();
  alive.check();
  bump();
}

kit::Task<void> LocalStore::saveFile(const matrix::Event& event, ColisFile file) {
  co_await save(std::move(file.bytes), event.eventId(), std::move(file.mimeType), std::move(file.name),
                event.roomId());
}

kit::Task<std::optional<ColisFile>> LocalStore::read(const matrix::Event& event) {
  co_return co_await read(event.eventId());
}

kit::Task<std::optional<ColisFile>> LocalStore::read(std::string eventId) {
  if (!_started) co_return std::nullopt;
  auto it = _byId.find(eventId);
  if (it == _byId.end()) co_return std::nullopt;
  const Json object = it->second->object;
  std::optional<std::filesystem::path> path = storedPath(object);
  if (!path) {
    take(eventId);
    co_return std::nullopt;
  }
  const kit::AliveToken alive = _life.token();
  Bytes key = fileKey();
  auto work = kit::onWorker([path = *path, key]() -> std::optional<std::string> {
    std::optional<Bytes> bytes = readWholeFile(path);
    if (!bytes) return std::nullopt;
    // A copy that is not sealed (no magic) reads as it is.
    if (Vault::isSealed(*bytes)) bytes = Vault::openWith(key, *bytes);
    return std::string(view(*bytes));
  });
  std::optional<std::string> bytes = co_await std::move(work);
  alive.check();
  if (!bytes) {
    // The file is gone: the entry leaves the index in memory; the file follows at the next write.
    take(eventId);
    co_return std::nullopt;
  }
  co_return ColisFile{std::move(*bytes), stringAt(object, "name").value_or("colis"), stringAt(object, "mime")};
}

std::vector<KeptColis> LocalStore::entries() const {
  std::vector<KeptColis> out;
  out.reserve(_index.size());
  for (const Entry& entry : _index) {
    KeptColis colis;
    colis.eventId = entry.id;
    colis.name = stringAt(entry.object, "name").value_or("colis");
    colis.mimeType = stringAt(entry.object, "mime");
    colis.size = integerAt(entry.object, "size");
    colis.roomId = stringAt(entry.object, "room");
    // A time past what the clock's type holds is no time the store wrote: it stops there.
    colis.kept = kit::WallTime(std::chrono::milliseconds(std::min(integerAt(entry.object, "saved"), kLatestMs)));
    colis.path = _folder / stringAt(entry.object, "file").value_or("");
    out.push_back(std::move(colis));
  }
  return out;
}

kit::Task<std::string> LocalStore::bytesOf(KeptColis colis) {
  const std::string name = colis.path.filename().string();
  if (!colis::isStoredFileName(name) || colis.path.parent_path() != _folder)
    throw FileError("Colis introuvable");
  Bytes key = fileKey();
  auto work = kit::onWorker([path = colis.path, key] {
    std::optional<Bytes> bytes = readWholeFile(path);
    if (!bytes) throw FileError("Colis introuvable");
    if (Vault::isSealed(*bytes)) bytes = Vault::openWith(key, *bytes);
    return std::string(view(*bytes));
  });
  co_return co_await std::move(work);
}

std::int64_t LocalStore::totalBytes() const {
  std::int64_t total = 0;
  // Sizes from a restored index are outside input: the sum saturates rather than overflows.
  for (const Entry& entry : _index) {
    const std::int64_t size = integerAt(entry.object, "size");
    total = size > INT64_MAX - total ? INT64_MAX : total + size;
  }
  return total;
}

// --- Deleting -------------------------------------------------------------------------------

kit::Task<void> LocalStore::remove(std::string eventId) {
  auto it = _byId.find(eventId);
  if (it == _byId.end()) co_return;
  std::optional<std::filesystem::path> path = storedPath(it->second->object);
  const kit::AliveToken alive = _life.token();
  take(eventId);
  std::error_code ignored;
  if (path) std::filesystem::remove(*path, ignored);
  co_await rewriteIndex();
  alive.check();
  bump();
}

kit::Task<void> LocalStore::removeMany(std::vector<std::string> eventIds) {
  const kit::AliveToken alive = _life.token();
  for (const std::string& id : eventIds) {
    auto it = _byId.find(id);
    if (it == _byId.end()) continue;
    std::optional<std::filesystem::path> path = storedPath(it->second->object);
    take(id);
    std::error_code ignored;
    if (path) std::filesystem::remove(*path, ignored);
  }
  co_await rewriteIndex();
  alive.check();
  bump();
}

kit::Task<void> LocalStore::hideForMe(std::string eventId) {
  const kit::AliveToken alive = _life.token();
  co_await remove(eventId);
  if (!_hidden.insert(eventId).second) co_return;
  co_await Preferences::instance().setStringList(kHiddenKey, std::vector<std::string>(_hidden.begin(), _hidden.end()));
  alive.check();
  bump();
}

// --- Settings -------------------------------------------------------------------------------

kit::Task<void> LocalStore::setAutoSave(AutoSave value) {
  const kit::AliveToken alive = _life.token();
  _autoSave = value;
  co_await Preferences::instance().setString(kAutoSaveKey, storedName(value));
  alive.check();
  bump();
}

kit::Task<std::optional<kit::WallTime>> LocalStore::lastBackup() {
  std::optional<std::int64_t> ms = Preferences::instance().getInt(kLastBackupKey);
  if (!ms) co_return std::nullopt;
  co_return kit::WallTime(std::chrono::milliseconds(*ms));
}

// --- Backup ---------------------------------------------------------------------------------

kit::Task<std::filesystem::path> LocalStore::exportZip(std::optional<std::set<std::string>> only) {
  if (!_setup.tempFolder) throw StateError("Dossier temporaire inconnu");
  const kit::AliveToken alive = _life.token();
  co_await rewriteIndex();
  alive.check();
  const kit::WallTime now = clock().wallNow();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const std::filesystem::path zipPath =
      _setup.tempFolder() / backupFileName(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);

  const std::set<std::string>* filter = only ? &*only : nullptr;
  std::string index = indexText(filter);
  std::vector<colis::ZipFileEntry> files;
  for (const Entry& entry : _index) {
    if (filter && !filter->count(entry.id)) continue;
    if (std::optional<std::filesystem::path> path = storedPath(entry.object))
      files.push_back({path->filename().string(), *path});
  }
  Bytes key = fileKey();
  auto work = kit::onWorker([zipPath, index = std::move(index), files = std::move(files), key, seconds] {
    colis::writeBackupZip(zipPath, index, files, key, seconds);
  });
  co_await std::move(work);
  alive.check();
  co_await Preferences::instance().setInt(
      kLastBackupKey, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  alive.check();
  bump();
  co_return zipPath;
}

kit::Task<int> LocalStore::importZip(std::filesystem::path zipPath) {
  if (!_started) throw StateError("Colis pas encore ouverts");
  const kit::AliveToken alive = _life.token();
  Bytes key = fileKey();
  // The archive is read in place, entry by entry: nothing of it is written anywhere but, sealed,
  // into the folder `colis`.
  auto opening = kit::onWorker([zipPath]() -> std::shared_ptr<colis::BackupZipReader> {
    try {
      return std::make_shared<colis::BackupZipReader>(zipPath);
    } catch (const colis::NotAZipError&) {
      return nullptr;
    }
  });
  std::shared_ptr<colis::BackupZipReader> zip = co_await std::move(opening);
  if (!zip) throw NotABackupError();
  auto readingIndex = kit::onWorker([zip] { return zip->read(colis::kIndexFileName, kMaxIndexBytes); });
  std::optional<std::string> indexText = co_await std::move(readingIndex);
  alive.check();
  if (!indexText) throw NotABackupError();
  std::optional<Json> index = parseObject(*indexText);
  if (!index) throw NotABackupError();

  // Files that kept copies use already: a restored entry never writes over another's copy.
  std::set<std::string> used;
  for (const Entry& entry : _index)
    if (auto file = stringAt(entry.object, "file")) used.insert(*file);

  int added = 0;
  std::exception_ptr failure;
  for (auto& [id, entry] : index->items()) {
    if (has(id) || !entry.is_object()) continue;
    std::optional<std::string> file = stringAt(entry, "file");
    if (!file || !colis::isStoredFileName(*file) || used.count(*file) || !zip->has(*file)) continue;
    // Kept or restored by someone else meanwhile: theirs stands.
    if (_saving.count(id) || _writing.count(*file)) continue;
    Claim claim{*this, id, *file};
    auto restoring = kit::onWorker([zip, name = *file, target = _folder / *file, key] {
      std::optional<std::string> bytes = zip->read(name);
      if (!bytes) return false;
      replaceFile(target, view(Vault::sealWith(key, toBytes(*bytes))));
      return true;
    });
    bool restored = false;
    try {
      restored = co_await std::move(restoring);
    } catch (const kit::Cancelled&) {
      throw;
    } catch (const std::exception&) {
      failure = std::current_exception();
      break;
    }
    alive.check();
    if (!restored || has(id)) continue;
    used.insert(*file);
    put(id, std::move(entry));
    ++added;
  }
  // What was restored before a failure is kept and listed.
  alive.check();
  co_await rewriteIndex();
  alive.check();
  bump();
  if (failure) std::rethrow_exception(failure);
  co_return added;
}

// --- Backup reminder ------------------------------------------------------------------------

kit::Task<bool> LocalStore::shouldRemind() {
  if (_index.empty()) co_return false;
  const std::int64_t now = clock().wallNowMs();
  // Whole days, rounded down (also before the epoch of the reference).
  auto days = [now](std::int64_t since) {
    const std::int64_t elapsed = now - since;
    return elapsed >= 0 ? elapsed / kDayMs : -((-elapsed + kDayMs - 1) / kDayMs);
  };
  Preferences& prefs = Preferences::instance();
  if (std::optional<std::int64_t> reminded = prefs.getInt(kLastReminderKey); reminded && days(*reminded) < 7)
    co_return false;
  std::int64_t reference = 0;
  if (std::optional<std::int64_t> backup = prefs.getInt(kLastBackupKey)) {
    reference = *backup;
  } else {
    reference = now;
    for (const Entry& entry : _index) reference = std::min(reference, integerAt(entry.object, "saved"));
  }
  co_return days(reference) > 29;
}

kit::Task<void> LocalStore::markReminded() {
  co_await Preferences::instance().setInt(kLastReminderKey, clock().wallNowMs());
}

}  // namespace brelo
