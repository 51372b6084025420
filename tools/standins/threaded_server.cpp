/*
 * Runs a libsoup server on a worker thread with its own main context, and holds the constructor
 * back until that thread reports either a listening socket or an exception. The promise also
 * orders memory: _port, _loop and _context are set before the caller reads them. Later calls reach
 * the thread as callbacks invoked on the context. Stopping quits the loop, joins the thread and
 * only then releases the context.
 */
#include "threaded_server.h"

#include <libsoup/soup.h>

#include <future>
#include <stdexcept>

namespace brelo::standins {

ThreadedServer::ThreadedServer(std::function<void(SoupServer*)> setup, const std::string& address,
                               std::uint16_t port)
    : _host(address) {
  std::promise<void> started;
  auto ready = started.get_future();
  _thread = std::thread([this, setup = std::move(setup), address, port, &started]() mutable {
    // An exception leaving a std::thread function would end the process, so failures are caught
    // here and handed to the constructor through the promise.
    try {
      _context = g_main_context_new();
      g_main_context_push_thread_default(_context);
      _loop = g_main_loop_new(_context, FALSE);
      _soup = soup_server_new(nullptr, nullptr);
      setup(_soup);
      GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
      if (!inet) throw std::runtime_error("bad listen address " + address);
      GSocketAddress* socketAddress = g_inet_socket_address_new(inet, port);
      g_object_unref(inet);
      GError* error = nullptr;
      bool ok = soup_server_listen(_soup, socketAddress, static_cast<SoupServerListenOptions>(0), &error);
      g_object_unref(socketAddress);
      if (!ok) {
        std::string message = error ? error->message : "listen failed";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot listen: " + message);
      }
      // Port 0 lets the system choose a port, so the real one is read back once the socket
      // listens.
      GSList* uris = soup_server_get_uris(_soup);
      if (uris) _port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    } catch (...) {
      if (_soup) g_object_unref(_soup);
      _soup = nullptr;
      if (_loop) g_main_loop_unref(_loop);
      _loop = nullptr;
      g_main_context_pop_thread_default(_context);
      started.set_exception(std::current_exception());
      return;
    }
    started.set_value();
    g_main_loop_run(_loop);
    soup_server_disconnect(_soup);
    // Dispatches, without blocking, what disconnecting left pending while the server still exists;
    // the second drain does the same for work queued by its release.
    while (g_main_context_iteration(_context, FALSE)) {
    }
    g_object_unref(_soup);
    _soup = nullptr;
    while (g_main_context_iteration(_context, FALSE)) {
    }
    g_main_loop_unref(_loop);
    g_main_context_pop_thread_default(_context);
  });
  try {
    ready.get();
  } catch (...) {
    // The destructor does not run after a throwing constructor, and destroying a joinable
    // std::thread would terminate the process.
    _thread.join();
    if (_context) g_main_context_unref(_context);
    _context = nullptr;
    throw;
  }
}

ThreadedServer::~ThreadedServer() { stop(); }

std::string ThreadedServer::baseUrl() const {
  std::string host = _host.find(':') != std::string::npos ? "[" + _host + "]" : _host;
  return "http://" + host + ":" + std::to_string(_port);
}

void ThreadedServer::run(std::function<void()> work) {
  if (_stopped) return;
  std::promise<void> done;
  auto finished = done.get_future();
  struct Job {
    std::function<void()>* work;
    std::promise<void>* done;
  } job{&work, &done};
  // The job sits in this stack frame, which stays valid because finished.get() blocks until the
  // callback has set the promise.
  g_main_context_invoke(
      _context,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        try {
          (*j->work)();
          j->done->set_value();
        } catch (...) {
          j->done->set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      &job);
  finished.get();
}

void ThreadedServer::stop() {
  if (_stopped || !_context) return;
  _stopped = true;
  // The constructor can return before g_main_loop_run begins, and a direct quit issued that early
  // would be lost; a callback on the context runs only once the loop is turning.
  g_main_context_invoke(
      _context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      _loop);
  _thread.join();
  g_main_context_unref(_context);
  _context = nullptr;
}

}  // namespace brelo::standins
