// HTTP pushers: after each new room event, every joined member (other than the sender) whose push
// rules say notify gets a Push Gateway API request at each of their "http" pushers, as a homeserver
// sends it (format "event_id_only": the event and room ids, the unread count, the devices).
#pragma once

#include <memory>

#include "homeserver.h"

typedef struct _SoupSession SoupSession;

namespace brelo::devserver {

class PushGateway {
 public:
  explicit PushGateway(Homeserver& hs);
  ~PushGateway();
  PushGateway(const PushGateway&) = delete;
  PushGateway& operator=(const PushGateway&) = delete;

  // Called on the server's thread once an event is in the room.
  void eventAppended(const Room& room, const Event& event);

  // The request one user's pusher gets for an event (the body of POST .../notify).
  static Json notifyBody(const Event& event, const Json& pusher, std::int64_t unread, bool highlight);
  // Whether a pusher's data.url is a gateway this server posts to: http(s) ending with the
  // Push Gateway API path.
  static bool validGatewayUrl(const Json& pusher);

 private:
  std::int64_t unreadCount(const Room& room, const User& user) const;

  Homeserver& _hs;
  SoupSession* _session = nullptr;
};

}  // namespace brelo::devserver
