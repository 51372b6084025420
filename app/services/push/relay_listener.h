#pragma once
// The listener of the push relay's line stream for one topic. Each attempt GETs
// "{relay}/{topic}/json" (with `since` = the id of the last message line once one is known) and
// reads the answer as JSON lines; every line whose event is "message" hands its `message` text to
// the hand-over and waits for it before reading on. Failures are logged and retried after a
// back-off on the kit's clock: 2 s, doubling up to 60 s, back to 2 s once an attempt connects.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/cancellation.h"
#include "kit/clock.h"
#include "kit/task.h"

namespace brelo {

class RelayListener {
 public:
  using Dispatch = std::function<kit::Task<void>(std::string)>;

  static constexpr auto kFirstBackoff = std::chrono::seconds(2);
  static constexpr auto kMaxBackoff = std::chrono::seconds(60);
  static constexpr auto kAnswerTimeout = std::chrono::seconds(30);
  static constexpr auto kSilenceTimeout = std::chrono::seconds(120);
  // A longer line ends the attempt: no push comes near it.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  RelayListener(std::string relayBase, std::string topic, Dispatch dispatch, kit::Clock& clock = kit::Clock::current());

  const std::string& topic() const { return _topic; }
  const std::optional<std::string>& lastId() const { return _lastId; }
  bool stopped() const { return _stopped; }
  // The topic stream's address for the next attempt.
  std::string streamAddress() const;

  // Completes when the listener is stopped.
  kit::Task<void> run();
  // Stops the loop and breaks the current request or stream.
  void stop();

  // One attempt: completes when the stream ends; fails on a connection failure, a non-200
  // answer, an answer later than 30 s, 120 s without a byte, or malformed UTF-8.
  kit::Task<void> _listenOnce(std::function<void()> onConnected);
  // Reads one line of the stream (without its end of line); acts on it.
  kit::Task<void> _handleLine(std::string line);

 private:
  std::string _relayBase;
  std::string _topic;
  Dispatch _dispatch;
  kit::Clock& _clock;
  bool _stopped = false;
  kit::Cancellation _attempt;  // the current attempt's client; cancelled by `stop`
  std::optional<std::string> _lastId;
};

}  // namespace brelo
