// The kept attachments store on large media: N copies of M MiB kept one after the other, the
// backup zip of all of them, and its restore into an empty store. For each phase: the time, the
// rate of plain bytes, and the longest gap between two ticks of a 1 ms timer on the main loop
// (the sealing and zipping run on workers, so the screens keep drawing); at the end, the peak
// resident memory.
//
//   build/local_store_bench [copies] [MiB per copy]      (default 12 × 40)
#include <glib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "kit/main_loop.h"
#include "kit/task.h"
#include "kit/worker.h"
#include "matrix/client.h"
#include "matrix/store.h"
#include "platform/encrypted_prefs.h"
#include "platform/secret_store.h"
#include "platform/vault.h"
#include "services/local_store/local_store.h"

using namespace brelo;
using Clock = std::chrono::steady_clock;

namespace {

class MemorySecrets final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& key) override {
    auto it = _values.find(key);
    return it == _values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void write(const std::string& key, const std::string& value) override { _values[key] = value; }
  void remove(const std::string& key) override { _values.erase(key); }

 private:
  std::map<std::string, std::string> _values;
};

// The longest gap between two ticks of a 1 ms timer while a task runs.
struct StallWatch {
  Clock::time_point last = Clock::now();
  double worstMs = 0;
  guint source = 0;
  StallWatch() {
    source = g_timeout_add(1, +[](gpointer data) -> gboolean {
      auto* self = static_cast<StallWatch*>(data);
      const auto now = Clock::now();
      self->worstMs = std::max(self->worstMs, std::chrono::duration<double, std::milli>(now - self->last).count());
      self->last = now;
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~StallWatch() { g_source_remove(source); }
};

template <class T>
T timed(const char* what, double mib, kit::Task<T> task) {
  StallWatch watch;
  const auto start = Clock::now();
  T value = kit::runUntilDone(std::move(task));
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-8s %8.2f s  %8.1f MiB/s  longest main-loop stall %6.1f ms\n", what, s, mib / s, watch.worstMs);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const int copies = argc > 1 ? std::atoi(argv[1]) : 12;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 40;
  char pattern[] = "/tmp/brelo-colis-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path root = pattern;
  Vault vault(root / "data", std::make_shared<MemorySecrets>());
  vault.openWithSystemNow();
  kit::runUntilDone(EncryptedPrefs::install(vault));
  matrix::Client client(std::make_unique<matrix::MemoryStore>());
  std::filesystem::create_directories(root / "tmp");

  auto makeStore = [&](const char* folder) {
    LocalStore::Setup setup;
    setup.vault = &vault;
    setup.folder = root / folder;
    setup.tempFolder = [root] { return root / "tmp"; };
    auto store = std::make_unique<LocalStore>(setup);
    kit::runUntilDone(store->init(client));
    return store;
  };
  auto store = makeStore("colis");
  std::mt19937_64 rng(7);
  std::string media(static_cast<std::size_t>(mib) << 20, '\0');
  for (auto& c : media) c = static_cast<char>(rng());
  const double total = static_cast<double>(copies) * mib;
  std::printf("%d copies of %d MiB (%.0f MiB)\n", copies, mib, total);

  timed("keep", total, [&]() -> kit::Task<int> {
    for (int i = 0; i < copies; ++i) {
      // Each copy its own bytes, copied off the main loop as a download would hand them over.
      auto copy = kit::onWorker([&media, i] {
        std::string bytes = media;
        bytes[0] = static_cast<char>(i);
        return bytes;
      });
      std::string bytes = co_await std::move(copy);
      co_await store->save(std::move(bytes), "$media" + std::to_string(i), "video/mp4", "film " + std::to_string(i) + ".mp4",
                           std::string("!salon:s"));
    }
    co_return 0;
  }());
  media.clear();
  media.shrink_to_fit();
  const std::filesystem::path zip = timed("export", total, store->exportZip());
  auto restored = makeStore("restauration");
  const int added = timed("restore", total, restored->importZip(zip));
  std::printf("restored %d of %d\n", added, copies);

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory %.0f MiB\n", usage.ru_maxrss / 1024.0);
  std::filesystem::remove_all(root);
  return added == copies ? 0 : 1;
}
