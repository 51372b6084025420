// brelo-devserver: the local Matrix homeserver as a program, for development and scripts/run.
#include <glib.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "devserver.h"

namespace {

void usage() {
  std::cerr << "usage: brelo-devserver [--listen ADDRESS:PORT] [--server-name NAME] [--registration-token TOKEN]...\n"
               "                       [--data-dir FOLDER] [--server-rooms] [--preview-fixtures FOLDER]\n"
               "                       [--turn-uri URI]... [--turn-username NAME] [--turn-password-file FILE]\n"
               "                       [--freeze-legacy-media]\n"
               "Defaults: --listen 127.0.0.1:8008 --server-name localhost; open registration without tokens.\n";
}

// GLib calls this from the main loop and not inside the signal handler itself, so ordinary calls
// are allowed here. Quitting the loop lets g_main_loop_run() return, and main() then stops the
// server. G_SOURCE_REMOVE drops the source after its first signal.
gboolean onSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  brelo::devserver::Options options;
  std::string listen = "127.0.0.1:8008";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      listen = value();
    } else if (arg == "--server-name") {
      options.serverName = value();
    } else if (arg == "--registration-token") {
      options.registrationTokens.push_back(value());
    } else if (arg == "--data-dir") {
      options.dataDir = value();
    } else if (arg == "--freeze-legacy-media") {
      options.freezeLegacyMedia = true;
    } else if (arg == "--server-rooms") {
      options.createServerRooms = true;
    } else if (arg == "--preview-fixtures") {
      options.previewFixtures = value();
    } else if (arg == "--turn-uri") {
      options.turnUris.push_back(value());
    } else if (arg == "--turn-username") {
      options.turnUsername = value();
    } else if (arg == "--turn-password-file") {
      // The TURN secret is read from a file so it does not show in the process list.
      gchar* contents = nullptr;
      if (!g_file_get_contents(value().c_str(), &contents, nullptr, nullptr)) {
        std::cerr << "brelo-devserver: cannot read the TURN password file\n";
        return 2;
      }
      // g_strchomp cuts trailing whitespace, such as a final newline, in place and returns the
      // same pointer, so `contents` is still the buffer to free.
      options.turnPassword = g_strchomp(contents);
      g_free(contents);
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:8008"
  // splits into "[::1]" and "8008".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    usage();
    return 2;
  }
  options.listenAddress = listen.substr(0, colon);
  // The brackets belong to the written form only, so "[::1]" becomes "::1" for the server. The
  // line printed below cuts its address from `listen` again and keeps them, as a URL needs them.
  if (options.listenAddress.size() > 2 && options.listenAddress.front() == '[' && options.listenAddress.back() == ']') {
    options.listenAddress = options.listenAddress.substr(1, options.listenAddress.size() - 2);
  }
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    // Text that is no number, or one too large for an int, becomes -1 and so meets the same range
    // check as a bad number.
    port = -1;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "brelo-devserver: bad port in " << listen << "\n";
    return 2;
  }

  std::unique_ptr<brelo::devserver::Server> server;
  // A failed start ends with status 1, while bad arguments end with 2.
  try {
    server = brelo::devserver::Server::start(options, static_cast<std::uint16_t>(port));
  } catch (const std::exception& error) {
    std::cerr << "brelo-devserver: " << error.what() << "\n";
    return 1;
  }
  // The first line on standard output tells scripts where the server listens.
  std::cout << "brelo-devserver listening on http://" << listen.substr(0, colon) << ":" << server->port()
            << " as " << options.serverName << std::endl;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, onSignal, loop);
  g_unix_signal_add(SIGTERM, onSignal, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  // Reached only once a signal has ended the loop, so the server is stopped in an orderly way
  // before its pointer is destroyed.
  server->stop();
  return 0;
}
