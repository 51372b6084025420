/*
 * Keeps one entry per replying event id and starts its fetch on the first lookup; later lookups
 * return that entry, pending or finished. When the fetch ends, the coroutine fills the entry
 * before it tells the listeners, so they find the result in place.
 */
#include "views/reply_cache.h"

#include "kit/services.h"
#include "kit/task.h"
#include "matrix/client.h"

namespace brelo {

ReplyCache& ReplyCache::instance() {
  return kit::serviceOr<ReplyCache>([]() -> ReplyCache& {
    static ReplyCache cache;
    return cache;
  });
}

const ReplyCache::Entry& ReplyCache::lookup(matrix::Client& client, const matrix::Event& replying) {
  auto it = _entries.find(replying.eventId());
  if (it != _entries.end()) return *it->second;
  auto entry = std::make_shared<Entry>();
  _entries.emplace(replying.eventId(), entry);
  // The lambda takes arguments instead of captures: its temporary closure dies at the end of this
  // statement, while arguments live on in the coroutine frame.
  kit::spawn(
      [](matrix::Client& client, std::string roomId, std::string targetId, std::shared_ptr<Entry> entry,
         ReplyCache* cache) -> kit::Task<void> {
        std::optional<matrix::Event> found;
        try {
          found = co_await client.eventById(std::move(roomId), std::move(targetId));
        } catch (const kit::Cancelled&) {
          throw;
        } catch (const std::exception&) {
          // A failed fetch is cached like a missing missive.
        }
        entry->done = true;
        entry->target = std::move(found);
        ++cache->_revision;
        cache->_changed.notifyListeners();
      }(client, replying.roomId(), replying.inReplyTo(), entry, this),
      "citation");
  return *entry;
}

}  // namespace brelo
