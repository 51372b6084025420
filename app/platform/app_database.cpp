// The application's own database file, keyed from the vault. Apart from database.cpp so that
// programs using only the database API do not pull in the kit.

#include <filesystem>

#include "kit/worker.h"
#include "platform/database.h"
#include "platform/vault.h"

namespace brelo {

std::unique_ptr<Database> openAppDatabaseNow(Vault& vault) {
  Bytes key = vault.subKey("base");
  if (!std::filesystem::exists(vault.dataDir())) {
    std::filesystem::create_directories(vault.dataDir());
    std::filesystem::permissions(vault.dataDir(), std::filesystem::perms::owner_all);
  }
  try {
    auto db = Database::open(vault.dataDir() / "varlette.sqlite", key);
    sealed::wipe(key);
    return db;
  } catch (...) {
    sealed::wipe(key);
    throw;
  }
}

kit::Task<std::unique_ptr<Database>> openAppDatabase(Vault& vault) {
  Vault* v = &vault;
  auto work = kit::onWorker([v] { return openAppDatabaseNow(*v); });
  co_return co_await std::move(work);
}

}  // namespace brelo
