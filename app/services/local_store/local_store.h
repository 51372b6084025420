#pragma once
// The kept attachments ("colis"): a sealed copy of an attachment's plain bytes in the folder
// `colis` of the application's data folder, listed in the sealed index `index.json`.
//
// `LocalStore::instance()` is the one store of the process. It keeps what the user sends and
// opens, and, by the setting `autoSave`, what arrives from others; it serves the kept copy before
// any download; it deletes copies, hides attachments for this device only, writes and restores
// the backup zip, and decides when the home screen reminds the user to make a backup.
//
// Every file it writes is sealed with the vault's sub-key "fichiers", on a kit worker, and
// replaces the old file only once whole (written beside it, flushed, renamed). Index rewrites
// follow one another in the order they were asked for, each writing the index as it was when
// it was asked for. A call still waiting when its store is destroyed (`replaceInstance`) ends
// with `kit::Cancelled` where it resumes, without touching the store. Main thread only.
//
//   LocalStore& store = LocalStore::instance();
//   co_await store.init(session.client());                    // once, at start-up
//   co_await store.save(bytes, eventId, "image/png", "photo.png", roomId);
//   if (auto file = co_await store.read(event)) show(file->bytes);
//   auto handle = store.revision.addListener([this] { rebuild(); });

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "matrix/event.h"
#include "matrix/stream.h"
#include "platform/sealed_blob.h"
#include "services/local_store/network_kinds.h"

namespace brelo {

class Vault;
namespace matrix {
class Client;
}

// A file with its bytes, name and MIME type: what a download gives and what `read` answers.
struct ColisFile {
  std::string bytes;
  std::string name;
  std::optional<std::string> mimeType;
};

// One kept copy, as screens list them.
struct KeptColis {
  std::string eventId;
  std::string name;                     // "colis" when the index has none
  std::optional<std::string> mimeType;  // absent when the index has none
  std::int64_t size = 0;                // plain bytes
  std::optional<std::string> roomId;
  kit::WallTime kept;                   // from "saved"
  std::filesystem::path path;           // the stored file

  bool isImage() const { return mimeType && mimeType->starts_with("image/"); }
  bool isVideo() const { return mimeType && mimeType->starts_with("video/"); }
  bool isAudio() const { return mimeType && mimeType->starts_with("audio/"); }
};

// When attachments received from others are kept without being opened.
enum class AutoSave { never, wifi, always };
// "never", "wifi", "always".
const char* storedName(AutoSave value);
// The setting's label, through `tr`.
std::string label(AutoSave value);
// The member of a stored name; never for anything else.
AutoSave autoSaveFromName(std::string_view name);

// The attachment is no longer on the homeserver (the attachment download raises it).
class ColisExpired : public std::runtime_error {
 public:
  ColisExpired();
};

// The file given to `importZip` is not a backup (its message is the user's text).
class NotABackupError : public std::runtime_error {
 public:
  NotABackupError();
};

class LocalStore {
 public:
  // Preference keys.
  static constexpr const char* kAutoSaveKey = "colis_auto";
  static constexpr const char* kAutoSaveResetKey = "colis_auto_211";
  static constexpr const char* kHiddenKey = "masques_pour_moi";
  static constexpr const char* kLastBackupKey = "colis_last_backup";
  static constexpr const char* kLastReminderKey = "colis_last_reminder";
  static constexpr const char* kFilePurpose = "fichiers";
  static constexpr const char* kFolderName = "colis";

  // What the store stands on; tests give their own.
  struct Setup {
    // The vault whose sub-key seals the files; null: the process's vault.
    Vault* vault = nullptr;
    // The folder `colis`; empty: the vault's data folder / "colis".
    std::filesystem::path folder;
    // Where backup zips are written (the application's private temporary folder).
    std::function<std::filesystem::path()> tempFolder;
    // Downloads and decrypts an event's attachment; unset: through the Matrix client.
    std::function<kit::Task<ColisFile>(matrix::Client&, const matrix::Event&)> download;
    // The network kinds of the machine; unset: NetworkManager over the system bus.
    std::function<kit::Task<std::vector<NetworkKind>>()> networkKinds;
    // Times of keeping, backups and reminders; null: the process's clock.
    kit::Clock* clock = nullptr;
  };

  static LocalStore& instance();
  // Replaces the process's store (tests; null makes a fresh one at the next `instance`).
  static void replaceInstance(std::unique_ptr<LocalStore> store);

  LocalStore();
  explicit LocalStore(Setup setup);
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // The private temporary folder for backup zips; the start-up sets it.
  void setTempFolder(std::function<std::filesystem::path()> folder) { _setup.tempFolder = std::move(folder); }

  // Opens the folder and the index, reads the settings and starts keeping received
  // attachments automatically. Does nothing when already started.
  kit::Task<void> init(matrix::Client& client);
  bool started() const { return _started; }

  // Keeps one attachment; nothing happens before `init` or when the event is kept already.
  kit::Task<void> save(std::string bytes, std::string eventId, std::optional<std::string> mimeType,
                       std::string fileName, std::optional<std::string> roomId);
  // `save` with a downloaded file and its event.
  kit::Task<void> saveFile(const matrix::Event& event, ColisFile file);
  // The kept copy of the event's attachment, or none (not kept, or its file vanished: the entry
  // is then dropped from the index in memory). A file that does not open raises the vault's
  // error.
  kit::Task<std::optional<ColisFile>> read(const matrix::Event& event);
  kit::Task<std::optional<ColisFile>> read(std::string eventId);

  bool has(std::string_view eventId) const { return _byId.find(std::string(eventId)) != _byId.end(); }
  std::vector<KeptColis> entries() const;
  kit::Task<std::string> bytesOf(KeptColis colis);
  std::size_t count() const { return _index.size(); }
  std::int64_t totalBytes() const;

  kit::Task<void> remove(std::string eventId);
  kit::Task<void> removeMany(std::vector<std::string> eventIds);
  // Deletes the kept copy and hides the event on this device.
  kit::Task<void> hideForMe(std::string eventId);
  // The events hidden on this device (the timeline and the media gallery leave them out).
  const std::set<std::string>& hidden() const { return _hidden; }
  bool isHidden(std::string_view eventId) const { return _hidden.find(std::string(eventId)) != _hidden.end(); }

  AutoSave autoSave() const { return _autoSave; }
  kit::Task<void> setAutoSave(AutoSave value);

  kit::Task<std::optional<kit::WallTime>> lastBackup();
  // Writes the backup zip of every kept copy, or of those in `only`; answers its path.
  kit::Task<std::filesystem::path> exportZip(std::optional<std::set<std::string>> only = std::nullopt);
  // Restores a backup zip; answers how many entries it added. NotABackupError when the file
  // holds no usable "index.json".
  kit::Task<int> importZip(std::filesystem::path zipPath);
  kit::Task<bool> shouldRemind();
  kit::Task<void> markReminded();

  // Grows by one after each visible change.
  kit::ValueNotifier<std::int64_t> revision{0};

  // The automatic keeping, for tests: events waiting, and whether the queue is being worked.
  std::size_t pendingCount() const { return _pending.size(); }
  bool draining() const { return _draining; }
  const std::filesystem::path& folder() const { return _folder; }
  // The backup zip's name for a local date.
  static std::string backupFileName(int year, int month, int day);

 private:
  struct Entry {
    std::string id;
    nlohmann::ordered_json object;
  };

  Vault& vault() const;
  kit::Clock& clock() const;
  Bytes fileKey() const;
  void loadIndex();
  void put(std::string id, nlohmann::ordered_json object);
  bool take(const std::string& id);
  std::optional<std::filesystem::path> storedPath(const nlohmann::ordered_json& object) const;
  std::string indexText(const std::set<std::string>* only = nullptr) const;
  kit::Task<void> rewriteIndex();
  void bump();
  void onTimelineEvent(const matrix::Event& event);
  void onRoomChanged(const std::string& roomId);
  // Queues a readable event of another user when it carries an attachment.
  void offer(const matrix::Event& event);
  kit::Task<void> _drain();
  kit::Task<bool> _networkAllows();
  kit::Task<ColisFile> download(matrix::Client& client, const matrix::Event& event);

  Setup _setup;
  std::filesystem::path _folder;
  std::list<Entry> _index;
  std::unordered_map<std::string, std::list<Entry>::iterator> _byId;
  std::set<std::string> _saving;   // ids whose copy is being written (a save or a restore)
  std::set<std::string> _writing;  // the stored files being written
  // Marks an id and its file as being written for the life of a write.
  class Claim {
   public:
    Claim(LocalStore& store, std::string id, std::string file);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    LocalStore& _store;
    kit::AliveToken _alive;
    std::string _id;
    std::string _file;
  };
  std::set<std::string> _hidden;
  bool _started = false;
  bool _starting = false;
  AutoSave _autoSave = AutoSave::never;
  matrix::Client* _client = nullptr;
  matrix::Subscription _timeline;
  matrix::Subscription _roomChanges;
  // Events of others that arrived sealed, (room id, event id), oldest first, at most kMaxSealed.
  static constexpr std::size_t kMaxSealed = 1000;
  std::deque<std::pair<std::string, std::string>> _sealed;
  std::deque<matrix::Event> _pending;
  bool _draining = false;
  struct WriteLink;
  std::shared_ptr<WriteLink> _lastIndexWrite;
  // Ends first when the store goes: a call a caller still awaits stops where it resumes.
  kit::Alive _life;
  kit::TaskScope _tasks;  // last: its tasks end before the rest goes
};

}  // namespace brelo
