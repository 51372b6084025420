#pragma once
// The store on the application's SQLCipher database. Its tables are created and upgraded by
// the numbered migrations in migrations/ (never edited once released); the schema version is
// kept in the table matrix_schema.

#include <memory>

#include "matrix/store.h"

namespace brelo {
class Database;
}

namespace brelo::matrix {

class SqlStore : public Store {
 public:
  // Runs the missing migrations on `db` (owned by the caller, who keeps it open while the
  // store lives). Throws DatabaseError when the database refuses.
  explicit SqlStore(Database& db);

  std::optional<StoredSession> loadSession() override;
  void saveSession(const StoredSession& session) override;
  void clear() override;
  void commit(const StoreBatch& batch) override;
  using Store::load;
  StoredAccount load(std::size_t newestEvents) override;
  StoredPage loadTimeline(const std::string& roomId, std::int64_t beforePos, std::size_t limit) override;
  std::optional<StoredTimelineEvent> findEvent(const std::string& roomId, const std::string& eventId) override;
  std::optional<std::string> value(const std::string& key) override;
  std::vector<StoredPendingSend> pendingSends() override;

  // The schema version after the migrations ran.
  int schemaVersion();

 private:
  void migrate();
  Database& _db;
};

// The migrations compiled into the program, in order: (version, SQL text).
struct Migration {
  int version;
  const char* sql;
};
const std::vector<Migration>& storeMigrations();

}  // namespace brelo::matrix
