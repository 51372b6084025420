#pragma once
// The owner of one-to-one calls on this machine and the call layer's delegate: which call is the
// current one (shown by the call overlay), when a second call is refused as busy, when a call of the
// same friend replaces the running one, when a call is closed and released, ringing and the call
// notifications, and the transient message line shown over calls. Main context only.

#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "matrix/stream.h"
#include "matrix/voip/call_layer.h"

namespace brelo::matrix {
class Client;
}

namespace brelo {

class CallService : public matrix::voip::CallLayerDelegate, public kit::Owner {
 public:
  using Session = std::shared_ptr<matrix::voip::CallSession>;

  // The process-wide service (the start-up sets it up once).
  static CallService& instance();

  CallService();
  ~CallService() override;

  // Sets the service up over the client (once; later calls do nothing): the call layer with the
  // client's signalling and the peer connections of the media configuration.
  void init(matrix::Client& client);
  // The same with the layer's ports given (tests); `client` may be null (no room names then).
  void init(std::unique_ptr<matrix::voip::CallSignalling> signalling, std::unique_ptr<rtc::PeerConnectionFactory> factory,
            matrix::Client* client);
  matrix::voip::CallLayer* callLayer() const { return _layer.get(); }

  // What the desktop is told (set by the start-up; none: nothing shown).
  struct Desktop {
    std::function<kit::Task<void>(std::string caller, std::string roomId, bool video, std::string callId)> showIncomingCall;
    std::function<kit::Task<void>(std::string caller, std::string roomId, bool video)> showMissedCall;
    std::function<kit::Task<void>(std::string roomId)> cancelIncomingCall;
    std::function<kit::Task<void>()> raiseWindow;
  };
  Desktop desktop;

  // --- The call layer's delegate -------------------------------------------------------------
  void handleNewCall(Session session) override;
  void handleCallEnded(Session session) override;
  void handleMissedCall(Session session) override;
  void stopRingtone() override;

  // --- For screens ---------------------------------------------------------------------------
  // Places a call in a direct chat (nothing in another room); says so while a call runs.
  kit::Task<void> startCall(std::string roomId, matrix::voip::CallKind kind);
  kit::Task<void> answer(Session session);
  // Stops showing the session when it is the current one.
  void close(const Session& session);
  // Ends every live session (the quit hook).
  kit::Task<void> hangupAll();
  void maximize();
  void minimize();
  // Shows a line over the calls for 6 s (a new one replaces it and starts the 6 s again).
  void say(std::string text);

  // --- Queries ---------------------------------------------------------------------------------
  bool inCall() const;
  bool knowsCall(const std::string& callId) const { return _knownCalls.count(callId) > 0; }
  bool showsCallIn(const std::string& roomId) const;
  static bool wasBusy(const Session& session);
  bool connectedOnce(const std::string& callId) const { return _connectedCalls.count(callId) > 0; }
  const std::optional<std::string>& ringingCallId() const { return _ringingCallId; }
  // The display name of a user in a room (the user id without a client or room).
  std::string memberName(const std::string& roomId, const std::string& userId) const;
  std::string roomName(const std::string& roomId) const;

  kit::ValueNotifier<Session> current;
  kit::ValueNotifier<bool> minimized{false};
  kit::ValueNotifier<std::optional<std::string>> message;

  static constexpr std::size_t kKnownCallsKept = 50;

 private:
  void replyBusy(const Session& session);
  void startRinging(const Session& session);
  void stopRingFor(const Session& session);
  void cancelCallNotification(const Session& session);
  void closeLater(const Session& session);
  kit::Task<void> release(Session session);
  kit::Task<void> replace(Session old);
  void rememberKnown(const std::string& callId);

  matrix::Client* _client = nullptr;
  std::unique_ptr<matrix::voip::CallSignalling> _signalling;
  std::unique_ptr<rtc::PeerConnectionFactory> _factory;
  std::unique_ptr<matrix::voip::CallLayer> _layer;
  matrix::Subscription _events;
  std::set<std::string> _knownCalls;
  std::deque<std::string> _knownOrder;
  std::set<std::string> _connectedCalls;
  std::optional<std::string> _ringingRoomId;
  std::optional<std::string> _ringingCallId;
  std::map<std::string, matrix::Subscription> _sessionWatches;  // by call id, until released
  kit::TimerHandle _messageTimer;
  kit::TaskScope _tasks;
};

}  // namespace brelo
