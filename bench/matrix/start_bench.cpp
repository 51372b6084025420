// The program's cold start on a large account, under a display (Xvfb), one run each (figures, not
// assertions):
//  - the devserver (in this process) holds an account of `rooms` rooms × 200 messages (500 unless
//    told);
//  - a first child process runs the application's start path, logs in and waits for the first
//    sync to list every room (the time from the login to that is the first sync's figure), then
//    quits: the data folder now holds a stored session;
//  - each measured child is a fresh process that runs the same start path on that folder: the
//    time from before its exec to the first frame painted with the 500 rooms in the list, and its
//    resident memory with the list open (once the start's sync settled).
//
//   xvfb-run -a build/matrix_start_bench [runs] [rooms]
//
// The vault's key stays in a file of the bench's folder (a secret store of the bench's own), so
// that the child processes share it.
#include <gtkmm.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "kit/virtual_list.h"
#include "platform/secret_store.h"
#include "platform/vault.h"
#include "screens/home_room_list.h"
#include "services/session/matrix_service.h"
#include "startup/application.h"
#include "test_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brelo;
using Json = nlohmann::json;

int gRooms = 500;
constexpr int kEventsPerRoom = 200;
const char* kPassword = "mot-de-passe-long";

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The vault's secret store for the bench's processes: one JSON file, mode 0600.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(fs::path file) : _file(std::move(file)) {}
  std::optional<std::string> read(const std::string& key) override {
    Json all = load();
    if (!all.contains(key)) return std::nullopt;
    return all[key].get<std::string>();
  }
  void write(const std::string& key, const std::string& value) override {
    Json all = load();
    all[key] = value;
    save(all);
  }
  void remove(const std::string& key) override {
    Json all = load();
    all.erase(key);
    save(all);
  }

 private:
  Json load() {
    std::ifstream in(_file);
    if (!in) return Json::object();
    return Json::parse(in, nullptr, false);
  }
  void save(const Json& all) {
    std::ofstream(_file) << all.dump();
    fs::permissions(_file, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path _file;
};

// --- The child processes ----------------------------------------------------------------------

HomeRoomList* findList(Gtk::Widget* root) {
  if (!root) return nullptr;
  if (auto* list = dynamic_cast<HomeRoomList*>(root)) return list;
  if (auto* container = dynamic_cast<Gtk::Container*>(root))
    for (auto* child : container->get_children())
      if (auto* found = findList(child)) return found;
  return nullptr;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Runs the start path in this process on the bench's folder. `login`: the first run, which logs in
// and waits for the first sync; otherwise a measured cold start from `startedMs`.
int runChild(const fs::path& folder, bool login, double startedMs) {
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  fs::create_directories(Vault::defaultDataDir());
  Vault::replaceInstance(
      std::make_unique<Vault>(Vault::defaultDataDir(), std::make_shared<FileSecretStore>(folder / "secrets.json")));
  gtk_init(nullptr, nullptr);
  Gtk::Main::init_gtkmm_internals();

  Gtk::Window window;
  window.set_default_size(700, 900);
  GtkWidget* view = gtk_event_box_new();
  startApplication(view);
  gtk_container_add(GTK_CONTAINER(window.gobj()), view);
  window.show_all();
  Gtk::Widget* root = Glib::wrap(view);
  auto listed = [&] {
    HomeRoomList* list = findList(root);
    // Built with every room (a screen the start puts over the home, such as the security
    // screen of a new login, may cover it).
    return list && list->list().count() >= static_cast<std::size_t>(gRooms);
  };

  if (login) {
    if (!kit::runUntil([] { return applicationSession() != nullptr; }, 60000)) return 2;
    MatrixService* session = applicationSession();
    const double loginMs = nowMs();
    if (!session->isLoggedIn()) {
      bool done = false;
      kit::spawn([](MatrixService* s, bool* d) -> kit::Task<void> {
        co_await s->login("ana", kPassword);
        *d = true;
      }(session, &done));
      if (!kit::runUntil([&] { return done; }, 120000)) return 3;
    }
    if (!kit::runUntil(listed, 600000)) return 4;
    std::printf("first_sync_listed_ms %.0f\n", nowMs() - loginMs);
    // Let the start's work settle (keys uploaded, the next syncs), then quit in order.
    kit::runUntil([] { return false; }, 5000);
    quitApplication();
    kit::runUntil([] { return false; }, 3000);
    std::printf("prepared\n");
    std::fflush(stdout);
    _exit(0);
  }

  // The first frame painted once the list holds every room.
  double paintedMs = -1;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  struct Watch {
    std::function<bool()> listed;
    double* paintedMs;
  } watch{listed, &paintedMs};
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                     auto* w = static_cast<Watch*>(data);
                     if (*w->paintedMs < 0 && w->listed()) *w->paintedMs = nowMs();
                   }),
                   &watch);
  if (!kit::runUntil([&] { return paintedMs >= 0; }, 120000)) return 5;
  const double painted = paintedMs - startedMs;
  const long rssAtPaint = statusKiB("VmRSS:");
  // The list stays open while the start's sync and the crypto session settle.
  kit::runUntil([] { return false; }, 8000);
  std::printf("painted_ms %.0f rss_at_paint_MiB %.1f rss_open_MiB %.1f peak_MiB %.1f\n", painted,
              rssAtPaint / 1024.0, statusKiB("VmRSS:") / 1024.0, statusKiB("VmHWM:") / 1024.0);
  std::fflush(stdout);
  _exit(0);
}

// --- The launcher -----------------------------------------------------------------------------

void fillAccount(const std::string& url) {
  using namespace brelo::devserver::test;
  TestClient setup(url);
  const Account ana = setup.registerUser("ana", kPassword, "t");
  const Account bob = setup.registerUser("bob", kPassword, "t");
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      TestClient client(url);
      for (int r = next++; r < gRooms; r = next++) {
        const std::string room =
            client.createRoom(bob, Json{{"name", "Salon " + std::to_string(r)}, {"preset", "private_chat"},
                                        {"invite", {ana.userId}}});
        client.call("POST", "/_matrix/client/v3/rooms/" + encode(room) + "/join", Json::object(), ana.token);
        for (int i = 0; i < kEventsPerRoom; ++i)
          client.send(i % 3 ? bob : ana, room, "Message numéro " + std::to_string(i) + " du salon " + std::to_string(r),
                      "b" + std::to_string(t) + "_" + std::to_string(r) + "_" + std::to_string(i));
      }
    });
  }
  for (auto& w : workers) w.join();
}

// Runs this program again as a child; answers its output (empty on failure).
std::string runAgain(const char* self, std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv{const_cast<char*>(self)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (failed == 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "child failed (status %d)\n", status);
      text.clear();
    }
  }
  close(out[0]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--prepare") {
    gRooms = std::atoi(argv[3]);
    return runChild(argv[2], true, 0);
  }
  if (argc >= 5 && std::string(argv[1]) == "--cold") {
    gRooms = std::atoi(argv[4]);
    return runChild(argv[2], false, std::atof(argv[3]));
  }

  const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;
  if (argc >= 3) gRooms = std::max(1, std::atoi(argv[2]));
  char pattern[] = "/tmp/brelo-start-bench-XXXXXX";
  const fs::path folder = mkdtemp(pattern);

  brelo::devserver::Options options;
  options.registrationTokens = {"t"};
  auto server = brelo::devserver::Server::start(options);
  ::setenv("BRELO_HOMESERVER_ADDRESS", server->baseUrl().c_str(), 1);
  ::setenv("BRELO_SERVER_NAME", "localhost", 1);

  double t = nowMs();
  fillAccount(server->baseUrl());
  std::printf("account of %d rooms x %d messages made in %.1f s\n", gRooms, kEventsPerRoom, (nowMs() - t) / 1e3);
  std::fflush(stdout);
  t = nowMs();
  const std::string prepared = runAgain(argv[0], {"--prepare", folder.string(), std::to_string(gRooms)});
  if (prepared.find("prepared") == std::string::npos) {
    std::fprintf(stderr, "the first start (login and first sync) failed\n");
    return 1;
  }
  std::printf("first start (login, first sync, settling, quit): %.1f s; %s", (nowMs() - t) / 1e3,
              prepared.substr(0, prepared.find('\n') + 1).c_str());
  std::fflush(stdout);
  for (int i = 0; i < runs; ++i) {
    char started[32];
    std::snprintf(started, sizeof started, "%.3f", nowMs());
    std::string out = runAgain(argv[0], {"--cold", folder.string(), started, std::to_string(gRooms)});
    std::printf("cold start %d: %s", i + 1, out.empty() ? "failed\n" : out.c_str());
    std::fflush(stdout);
  }
  server->stop();
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
