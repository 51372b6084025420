/*
 * Runs the kit's HTTP requests and GIO awaits against real counterparts: a libsoup server living
 * in the test process, and a file in a temporary directory. Client and server share the thread's
 * main context, so the server's handler only runs while the test iterates it through runUntilDone
 * or iterateMainContext. The path of a request selects how the server behaves, and the counters
 * the handler leaves in the fixture tell the test how far a request or a stream got. Transport and
 * file errors are expected as exceptions, while HTTP error statuses come back as ordinary
 * responses.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "kit/alive.h"
#include "kit/gio.h"
#include "kit/main_loop.h"
#include "kit/soup.h"

namespace brelo::kit {
namespace {

// A local HTTP server on 127.0.0.1: /echo answers 201 with the request's body and method,
// /missing answers 404, /hang never answers; /sized/N answers N bytes with their length
// announced, /stream/N streams N bytes in chunks of 10,000 without announcing a length (counting
// what it wrote), /trickle sends one chunk and then nothing.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    _server = soup_server_new(nullptr, nullptr);
    // The null path makes this the default handler, so it receives every path and tells them apart
    // itself.
    soup_server_add_handler(_server, nullptr, &LocalServer::handle, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The message is
    // evaluated only when listening fails, which is when error is set.
    ASSERT_TRUE(soup_server_listen_local(_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) << error->message;
    // The port is known only once the server listens. The list and its URIs belong to the caller,
    // so the port is read before both are freed.
    GSList* uris = soup_server_get_uris(_server);
    _port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    _session = soup_session_new();
  }
  void TearDown() override {
    g_object_unref(_session);
    soup_server_disconnect(_server);
    g_object_unref(_server);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<LocalServer*>(data);
    const std::string p = path;
    if (p == "/echo") {
      // Flattening gathers the body's chunks into one GBytes that this function owns and must
      // release.
      SoupMessageBody* request = soup_server_message_get_request_body(msg);
      GBytes* bytes = soup_message_body_flatten(request);
      gsize size = 0;
      const auto* body = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "X-Method",
                                  soup_server_message_get_method(msg));
      // The request's own type is sent back, so the test can see what the client declared;
      // text/plain appears only if the client sent none.
      const char* type = soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
      soup_server_message_set_status(msg, 201, nullptr);
      // SOUP_MEMORY_COPY duplicates the data, which allows the bytes to be released just below. An
      // empty body may give a null pointer, hence the empty string in its place.
      soup_server_message_set_response(msg, type ? type : "text/plain", SOUP_MEMORY_COPY, body ? body : "", size);
      g_bytes_unref(bytes);
    } else if (p == "/hang") {
      // Tells the waiting test that the request has arrived and may now be cancelled.
      ++self->_hanging;
      // Without the pause, libsoup would send a response as soon as the handler returns.
      soup_server_message_pause(msg);
    } else if (p.rfind("/sized/", 0) == 0) {
      // The prefix is 7 characters long, so "/sized/99999" leaves "99999" and gives a body of
      // 99,999 bytes.
      std::string body(std::stoul(p.substr(7)), 'x');
      soup_server_message_set_status(msg, 200, nullptr);
      soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
    } else if (p.rfind("/stream/", 0) == 0 || p == "/trickle") {
      // "/stream/" is 8 characters long, so the number starts at index 8.
      self->_streamTotal = p == "/trickle" ? 0 : std::stoul(p.substr(8));
      self->_streamWritten = 0;
      soup_server_message_set_status(msg, 200, nullptr);
      // Chunked encoding sends no Content-Length, so the client can only learn the size by
      // reading.
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg), SOUP_ENCODING_CHUNKED);
      if (p == "/trickle") {
        ++self->_hanging;
        // The body gets these 3 bytes and is never completed, which leaves the client waiting in
        // the middle of it.
        soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, "[1,", 3);
      } else {
        // From here each chunk written asks for the next one. The first has to be appended by
        // hand, since nothing has been written yet to raise the signal.
        g_signal_connect(msg, "wrote-chunk", G_CALLBACK(&LocalServer::writeNextChunk), self);
        writeNextChunk(msg, self);
      }
    } else {
      soup_server_message_set_status(msg, 404, nullptr);
      soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, "{}", 2);
    }
  }

  // Appends one chunk per call, so the stream advances at the pace of the writes instead of
  // filling memory at once. A total of 25,000 gives chunks of 10,000, 10,000 and 5,000, and the
  // fourth call finds 0 left and completes the body; a total of 0 completes it on the first call.
  static void writeNextChunk(SoupServerMessage* msg, gpointer data) {
    auto* self = static_cast<LocalServer*>(data);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    const std::size_t size = std::min<std::size_t>(10000, self->_streamTotal - self->_streamWritten);
    if (size == 0) {
      soup_message_body_complete(body);
      return;
    }
    std::string chunk(size, 'x');
    soup_message_body_append(body, SOUP_MEMORY_COPY, chunk.data(), chunk.size());
    // Counts bytes handed to libsoup, which may be more than the client has received.
    self->_streamWritten += size;
  }

  SoupServer* _server = nullptr;
  SoupSession* _session = nullptr;
  int _port = 0;
  int _hanging = 0;
  std::size_t _streamTotal = 0;
  std::size_t _streamWritten = 0;
};

TEST_F(LocalServer, ReturnsStatusHeadersAndBody) {
  HttpRequest post("POST", url("/echo"), R"({"msgtype":"m.text"})");
  post.headers.emplace_back("Authorization", "Bearer x");
  HttpResponse echoed = runUntilDone(sendRequest(_session, post));
  EXPECT_EQ(echoed.status, 201u);
  EXPECT_TRUE(echoed.ok());
  EXPECT_EQ(echoed.body, R"({"msgtype":"m.text"})");
  // The server wrote "X-Method", so this also checks that header lookup ignores case.
  EXPECT_EQ(echoed.header("x-method"), "POST");
  // The test set no content type, and the server would have answered text/plain without one, so
  // sendRequest must have declared JSON itself.
  EXPECT_EQ(echoed.header("Content-Type"), "application/json");

  HttpResponse missing = runUntilDone(sendRequest(_session, HttpRequest("GET", url("/missing"))));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.body, "{}");
  EXPECT_EQ(missing.reason, "Not Found");
}

// The limit is inclusive: 100,000 bytes pass and 100,001 are too many. Each size near the edge is
// tried with its length announced and streamed without one, because the client learns of the
// excess differently.
TEST_F(LocalServer, ABoundedReadStopsPastTheLimit) {
  constexpr std::size_t kLimit = 100000;
  struct Case {
    std::string path;
    bool tooLarge;
  };
  const Case cases[] = {
      {"/sized/0", false},       {"/sized/99999", false},   {"/sized/100000", false}, {"/sized/100001", true},
      {"/sized/5000000", true},  {"/stream/0", false},      {"/stream/99999", false}, {"/stream/100000", false},
      {"/stream/100001", true},  {"/stream/5000000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest get("GET", url(c.path));
    get.maxBodyBytes = kLimit;
    HttpResponse response = runUntilDone(sendRequest(_session, get));
    // An oversized body is not an exception: the status stays readable and only the flag reports
    // the cut.
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.bodyTooLarge, c.tooLarge);
    const std::size_t size = std::stoul(c.path.substr(c.path.rfind('/') + 1));
    // Past the limit nothing is kept, not even the bytes that would have fitted.
    EXPECT_EQ(response.body.size(), c.tooLarge ? 0 : size);
  }
  // Without a limit the whole body is read, and the session still serves after a cut answer.
  HttpResponse whole = runUntilDone(sendRequest(_session, HttpRequest("GET", url("/stream/300000"))));
  EXPECT_FALSE(whole.bodyTooLarge);
  EXPECT_EQ(whole.body.size(), 300000u);
}

TEST_F(LocalServer, AStreamFarPastTheLimitIsNotReadToItsEnd) {
  // 256 MiB streamed, 1 MiB taken: the reader stops long before the server could have sent it all.
  HttpRequest get("GET", url("/stream/" + std::to_string(std::size_t(256) << 20)));
  get.maxBodyBytes = std::size_t(1) << 20;
  HttpResponse response = runUntilDone(sendRequest(_session, get));
  EXPECT_TRUE(response.bodyTooLarge);
  EXPECT_TRUE(response.body.empty());
  // The bound of 32 MiB leaves room for data already queued between server and client, yet is an
  // eighth of the whole stream.
  EXPECT_LT(_streamWritten, std::size_t(32) << 20);
  HttpResponse echoed = runUntilDone(sendRequest(_session, HttpRequest("POST", url("/echo"), "encore")));
  EXPECT_EQ(echoed.body, "encore");
}

TEST_F(LocalServer, CancellingARequestStopsItWithCancelled) {
  struct Case {
    const char* name;
    bool throughAlive;
    const char* path;
    std::size_t limit;
  };
  for (const Case& c : {Case{"cancellation", false, "/hang", 0}, Case{"alive token", true, "/hang", 0},
                        Case{"bounded, before the answer", false, "/hang", 1000},
                        Case{"bounded, inside the body", true, "/trickle", 1000}}) {
    SCOPED_TRACE(c.name);
    // Reset for each case, because the wait below ends as soon as the count is no longer zero.
    _hanging = 0;
    // Held by pointer so that the test can end its life in the middle of the request.
    auto owner = std::make_unique<Alive>();
    Cancellation cancel = c.throughAlive ? owner->token().cancellation() : Cancellation::create();
    std::optional<std::string> outcome;
    HttpRequest request("GET", url(c.path));
    request.maxBodyBytes = c.limit;
    // The lambda captures nothing and takes parameters instead: parameters are kept in the
    // coroutine frame, while captures would vanish with the temporary lambda at the first
    // suspension.
    spawn([](SoupSession* s, HttpRequest r, Cancellation cn, std::optional<std::string>& out) -> Task<void> {
      try {
        co_await sendRequest(s, std::move(r), cn);
        out = "answered";
      } catch (const Cancelled&) {
        out = "cancelled";
      } catch (const std::exception& e) {
        out = e.what();
      }
    }(_session, std::move(request), cancel, outcome));
    while (_hanging == 0) iterateMainContext(true);  // the request reached the server
    EXPECT_FALSE(outcome);
    if (c.throughAlive) {
      // Destroying the owner is the cancellation here: no explicit cancel is made.
      owner.reset();
    } else {
      cancel.cancel();
    }
    while (!outcome) iterateMainContext(true);
    EXPECT_EQ(outcome, "cancelled");
  }

  // A request given an already cancelled token never starts.
  auto cancelled = Cancellation::create();
  cancelled.cancel();
  EXPECT_THROW(runUntilDone(sendRequest(_session, HttpRequest("GET", url("/echo")), cancelled)), Cancelled);
}

TEST_F(LocalServer, TransportFailuresThrow) {
  // A malformed URL is reported as a bad argument, not as a GlibError like the refused connection
  // below.
  EXPECT_THROW(runUntilDone(sendRequest(_session, HttpRequest("GET", "not a url"))), std::invalid_argument);
  soup_server_disconnect(_server);  // nothing listens on the port any more
  try {
    runUntilDone(sendRequest(_session, HttpRequest("GET", url("/echo"))));
    FAIL() << "no error";
  } catch (const GlibError& e) {
    // Domain and code are checked together, since a code has meaning only within its domain.
    EXPECT_EQ(e.domain(), G_IO_ERROR);
    EXPECT_EQ(e.code(), G_IO_ERROR_CONNECTION_REFUSED);
  }
}

// Takes the path by value so that it lives in the coroutine frame. The finish function runs once,
// after the await, and its outcome is either an exception or the file's text.
Task<std::string> loadFile(std::string path) {
  GFile* file = g_file_new_for_path(path.c_str());
  // Capturing by reference works across the wait because the locals are in the suspended frame.
  AsyncResult result = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    g_file_load_contents_async(file, nullptr, ready, data);
  });
  char* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  g_file_load_contents_finish(file, result.get(), &contents, &length, nullptr, &error);
  // Released before the error check, so a throw does not leak the file object.
  g_object_unref(file);
  throwIfError(error);
  // Built from the length, so a zero byte inside the file would not cut the text short.
  std::string text(contents, length);
  g_free(contents);
  co_return text;
}

TEST(Gio, AwaitsAsyncCallsAndTheirErrors) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/kit-gio-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/note.txt";
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "bonjour", -1, nullptr));
  EXPECT_EQ(runUntilDone(loadFile(path)), "bonjour");
  // With the file gone, the same path now exercises the error route.
  remove(path.c_str());
  try {
    runUntilDone(loadFile(path));
    FAIL() << "no error";
  } catch (const GlibError& e) {
    EXPECT_EQ(e.code(), G_IO_ERROR_NOT_FOUND);
  }
  rmdir(dir);
}

}  // namespace
}  // namespace brelo::kit
