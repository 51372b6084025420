#pragma once
// The push relay stand-in. Homeservers post Push Gateway API requests to
// /_matrix/push/v1/notify; each device's pushkey "{relay}/{topic}?up=1" names a topic, and the
// relay republishes the whole request body on that topic. An installation reads its topic at
// GET /{topic}/json as a never-ending stream of JSON lines:
//
//   {"id":"…","time":…,"event":"open","topic":"…"}
//   {"id":"…","time":…,"event":"message","topic":"…","message":"<the request body>"}
//   {"id":"…","time":…,"event":"keepalive","topic":"…"}
//
// Without `since` a stream carries only what arrives after it opened; with `since=<id>` it first
// replays the kept messages that came after that id (all kept ones when the id is unknown).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brelo::standins {

class PushRelay {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::chrono::milliseconds keepalive{std::chrono::seconds(45)};
    std::size_t keptPerTopic = 200;  // messages kept for `since`
  };

  static std::unique_ptr<PushRelay> start(Options options);
  static std::unique_ptr<PushRelay> start() { return start(Options{}); }
  ~PushRelay();

  std::string baseUrl() const;
  std::string gatewayUrl() const { return baseUrl() + "/_matrix/push/v1/notify"; }

  // Whether a topic is one the relay accepts: 1 to 64 of [A-Za-z0-9_-].
  static bool validTopic(const std::string& topic);
  // The topic of a pushkey "{relay}/{topic}?up=1", empty when it names none.
  static std::string topicOfPushkey(const std::string& pushkey);

  // Test controls. The next `count` stream requests answer `status` without a stream.
  void failStreams(int count, unsigned status);
  // Ends every open stream normally (the body ends).
  void closeStreams();
  // Sends one raw line (a newline is added) to the open streams of `topic`, not kept.
  void sendRawLine(const std::string& topic, const std::string& line);
  // The `since` of each stream request so far, in order ("" when absent).
  std::vector<std::string> streamRequests() const;
  std::size_t openStreams() const;
  int notifyCount() const;

  struct Impl;

 private:
  explicit PushRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

}  // namespace brelo::standins
