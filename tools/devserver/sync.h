// /sync: builds the answer for a device since a token, and holds long-polling requests until
// something arrives or their timeout passes.
#pragma once

#include <glib.h>

#include <list>
#include <map>
#include <optional>
#include <set>
#include <memory>

#include "api.h"

namespace brelo::devserver {

class SyncService {
 public:
  explicit SyncService(Homeserver& hs);
  ~SyncService();

  void handle(Request& request, Reply reply);
  // Something changed: answer the waiting requests that now have something to say.
  void wake();
  // Answers every waiting request with what it has (used when the server stops); answers how many.
  std::size_t flush();

  // The sync answer; `hasContent` tells whether anything would make a long poll return.
  Json build(User& user, Device& device, std::int64_t since, const Json& filter, bool fullState, bool& hasContent);

 private:
  struct Waiter {
    std::string user;
    std::string device;
    std::int64_t since = 0;
    Json filter;
    bool fullState = false;
    Reply reply;
    guint timeout = 0;
    bool done = false;
  };
  struct UnreadCounts {
    std::int64_t readUpTo = 0;     // the receipt they count from
    std::int64_t rulesStream = 0;  // the push rules they were judged with
    std::int64_t countedUpTo = 0;  // the last event counted (0: not counted yet)
    std::int64_t notifications = 0;
    std::int64_t highlights = 0;
  };
  UnreadCounts unreadCounts(const Room& room, const User& user);
  static bool hasNewRoomAccountData(const User& user, const std::string& roomId, std::int64_t since);
  void finish(const std::shared_ptr<Waiter>& waiter, std::optional<Json> built = std::nullopt);
  const std::set<std::string>& sharedWith(const std::string& userId);
  static gboolean onTimeout(gpointer data);

  Homeserver& _hs;
  std::list<std::shared_ptr<Waiter>> _waiters;
  std::map<std::pair<std::string, std::string>, UnreadCounts> _unread;  // (room, user)
  std::map<std::string, std::pair<std::int64_t, std::set<std::string>>> _shared;  // user -> (member change, users)
  guint _wakeSource = 0;
};

}  // namespace brelo::devserver
