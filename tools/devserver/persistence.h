// Optional persistence of the devserver to a data folder: one SQLite database, `devserver.db`,
// holding the state as a JSON document and the media files as rows.
#pragma once

#include <set>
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

  void load(Homeserver& hs);
  void save(const Homeserver& hs, const std::set<std::string>& newMedia);

 private:
  sqlite3* _db = nullptr;
};

}  // namespace brelo::devserver
