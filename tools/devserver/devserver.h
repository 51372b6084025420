// The local Matrix homeserver for development and tests.
//
// A small homeserver that speaks the Matrix client-server API faithfully enough that a client working
// against it works against a real one. It keeps everything in memory and can persist to a data folder.
//
// In-process use (tests):
//
//   brelo::devserver::Options options;
//   options.registrationTokens = {"secret-token"};
//   auto server = brelo::devserver::Server::start(options);   // any free port on 127.0.0.1
//   std::string url = server->baseUrl();                     // "http://127.0.0.1:41234"
//   server->injectFault({.endpoint = "sync", .kind = Fault::Kind::Error, .status = 500, .count = 1});
//   ...
//   server->stop();                                          // also done by the destructor
//
// The server runs on its own thread with its own GMainContext, so a test whose main thread runs the
// client's main loop never deadlocks against it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brelo::devserver {

struct Options {
  // The server name that completes user ids, room ids and aliases ("@ana:localhost").
  std::string serverName = "localhost";
  // Registration needs one of these tokens (stage m.login.registration_token). With none, registration
  // is open behind the m.login.dummy stage.
  std::vector<std::string> registrationTokens;
  // When set, the state is loaded from and saved to this folder (SQLite database and media files).
  std::string dataDir;
  // Creates the rooms the application expects on start ("#varlette", "#reclamations", "#admins"),
  // owned by the server account (@`serverAccount`:serverName). Existing rooms are kept.
  bool createServerRooms = false;
  std::string serverAccount = "brelo";
  // Folder of URL preview fixtures answered by /preview_url (see docs/architecture/devserver.md).
  std::string previewFixtures;
  // The address to listen on: 127.0.0.1 unless the program is told otherwise.
  std::string listenAddress = "127.0.0.1";
  // The static answer of /voip/turnServer.
  std::vector<std::string> turnUris;
  std::string turnUsername;
  std::string turnPassword;
  // Largest upload accepted by the media repository.
  std::size_t maxUploadBytes = 50u * 1024u * 1024u;
  // Largest image (width × height) the thumbnailer decodes; larger ones answer 413 M_TOO_LARGE.
  std::uint64_t maxImagePixels = 32'000'000;
  // A connection that waits this long for a request to be read whole (between requests, or in the
  // middle of one) is closed. A request being answered, such as a /sync long poll, does not count.
  std::chrono::seconds idleTimeout{180};
  // Serve no media on the unauthenticated legacy paths (/_matrix/media/v3/download, thumbnail),
  // as a homeserver that froze them does; clients must use the authenticated paths.
  bool freezeLegacyMedia = false;
};

// A fault injected into one endpoint. `endpoint` is the path template of the Matrix client-server API
// after its version prefix, with parameter names in braces, as the API documents it: "sync",
// "login", "rooms/{roomId}/send/{eventType}/{txnId}", "keys/upload", "media/download/{serverName}/{mediaId}".
// `method` restricts the fault to one HTTP method ("" = any).
struct Fault {
  enum class Kind {
    Error,  // answer `status` with `errcode` (and retry_after_ms when set) instead of handling the request
    Delay,  // handle the request, answer after `delay`
    Drop,   // handle the request but close the connection without an answer
    Hold,   // handle the request, keep its answer until `releaseHeld`
  };
  std::string endpoint;
  std::string method{};  // "" for every method
  Kind kind = Kind::Error;
  int status = 500;
  std::string errcode = "M_UNKNOWN";
  std::int64_t retryAfterMs = 0;
  std::chrono::milliseconds delay{0};
  int count = -1;  // how many requests it applies to; -1 = until cleared
};

class Server {
 public:
  // Starts listening on 127.0.0.1:`port` (0 = any free port). Throws std::runtime_error when the
  // server cannot start (port taken, data folder unreadable).
  static std::unique_ptr<Server> start(Options options, std::uint16_t port = 0);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT".
  std::string baseUrl() const;
  std::uint16_t port() const;
  const std::string& serverName() const;

  // Stops listening, saves the state when a data folder is set, and joins the server thread.
  void stop();

  void injectFault(Fault fault);
  void clearFaults();
  // Answers kept by Hold faults: how many wait, and sending them all.
  int heldCount() const;
  void releaseHeld();
  // Number of requests the endpoint (template as in Fault) has received.
  int requestCount(const std::string& endpoint) const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

}  // namespace brelo::devserver
