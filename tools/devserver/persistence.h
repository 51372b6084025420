// Optional persistence of the devserver to a data folder: one SQLite database, `devserver.db`,
// with a row per user, device, account data entry, transaction, key backup version, room, event,
// alias and media file. Each change is written (only what changed) in one transaction before its
// request is answered.
#pragma once

#include <functional>
#include <string>

#include "homeserver.h"

struct sqlite3;

namespace brelo::devserver {

class Persistence {
 public:
  // Opens (creating when needed) the database in `dataDir`. Throws std::runtime_error on failure.
  explicit Persistence(const std::string& dataDir);
  ~Persistence();
  Persistence(const Persistence&) = delete;
  Persistence& operator=(const Persistence&) = delete;

  // Loads the state; a data folder of the older single-document form is moved into the tables.
  void load(Homeserver& hs);
  // Writes what `changes` names, in one transaction (with `alsoInTransaction`, when given). Throws
  // std::runtime_error (nothing written) on failure.
  void write(const Homeserver& hs, const Homeserver::PendingWrites& changes,
             const std::function<void()>& alsoInTransaction = {});

 private:
  void loadMedia(Homeserver& hs);
  sqlite3* _db = nullptr;
};

}  // namespace brelo::devserver
