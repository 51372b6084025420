#pragma once
// A libsoup server on a thread of its own, with its own main context, listening on the loopback
// address (or a given address). Tests that drive a client on their main thread never deadlock
// against it. Work from other threads goes to the server's thread through `run`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _SoupServer SoupServer;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace brelo::standins {

class ThreadedServer {
 public:
  // `setup` runs on the server's thread before it listens (add handlers there).
  ThreadedServer(std::function<void(SoupServer*)> setup, const std::string& address, std::uint16_t port);
  ~ThreadedServer();
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  std::uint16_t port() const { return _port; }
  std::string baseUrl() const;
  // Runs `work` on the server's thread and waits for it.
  void run(std::function<void()> work);
  // Stops listening, drops every connection and joins the thread. Also done by the destructor.
  void stop();

 private:
  void loop(std::function<void(SoupServer*)> setup, std::string address, std::uint16_t port);

  GMainContext* _context = nullptr;
  GMainLoop* _loop = nullptr;
  SoupServer* _soup = nullptr;
  std::uint16_t _port = 0;
  std::string _host;
  std::thread _thread;
  bool _stopped = false;
};

}  // namespace brelo::standins
