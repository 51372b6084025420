// brelo-standins: the push relay and the download site stand-ins as one program, for
// `scripts/run` and manual checks.
//
//   brelo-standins [--relay ADDRESS:PORT] [--site ADDRESS:PORT --site-folder FOLDER]
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "download_site.h"
#include "push_relay.h"

using namespace brelo::standins;

namespace {

// The last colon divides address and port, so "[::1]:8080" gives "::1" and 8080 once the brackets
// are taken off. On false, address may already be changed.
bool splitAddress(const std::string& text, std::string& address, std::uint16_t& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  address = text.substr(0, colon);
  if (address.size() > 1 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  try {
    int value = std::stoi(text.substr(colon + 1));
    // Checked before the cast, which would turn 70000 into 4464.
    if (value < 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
  } catch (...) {
    return false;
  }
  return true;
}

// Gives the exit code, so that callers can end with return usage(): 2 for bad arguments, against 1
// for an exception while starting or running.
int usage() {
  std::cerr << "usage: brelo-standins [--relay ADDRESS:PORT] [--site ADDRESS:PORT --site-folder FOLDER]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relayAt, siteAt, siteFolder;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so an argument in last place without one ends here, known or
    // not.
    if (i + 1 >= argc) return usage();
    if (arg == "--relay") relayAt = argv[++i];
    else if (arg == "--site") siteAt = argv[++i];
    else if (arg == "--site-folder") siteFolder = argv[++i];
    else return usage();
  }
  if (relayAt.empty() && siteAt.empty()) return usage();
  if (!siteAt.empty() && siteFolder.empty()) return usage();
  try {
    // Declared outside the ifs so that both servers live until the main loop ends; leaving the try
    // block by return or exception also destroys whichever has started.
    std::unique_ptr<PushRelay> relay;
    std::unique_ptr<DownloadSite> site;
    if (!relayAt.empty()) {
      PushRelay::Options options;
      if (!splitAddress(relayAt, options.address, options.port)) return usage();
      relay = PushRelay::start(options);
      std::cout << "relay " << relay->baseUrl() << std::endl;
    }
    if (!siteAt.empty()) {
      DownloadSite::Options options;
      options.folder = siteFolder;
      if (!splitAddress(siteAt, options.address, options.port)) return usage();
      site = DownloadSite::start(options);
      std::cout << "site " << site->baseUrl() << std::endl;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  } catch (const std::exception& e) {
    std::cerr << "brelo-standins: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
