#pragma once
// The missives that replies answer, fetched once per replying missive for the whole process:
// from the timeline, else from the server. An entry is made on first display and never
// removed, also when the fetch failed or found nothing, so scrolling never fetches again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "kit/notifier.h"
#include "matrix/event.h"

namespace brelo::matrix {
class Client;
}

namespace brelo {

class ReplyCache {
 public:
  struct Entry {
    bool done = false;
    std::optional<matrix::Event> target;  // none when done: not found
  };

  static ReplyCache& instance();

  // The entry of the replying missive (its display event), its fetch started on first ask.
  const Entry& lookup(matrix::Client& client, const matrix::Event& replying);
  // Told whenever a fetch ends; `revision` grows by one then.
  kit::ChangeNotifier& changed() { return _changed; }
  std::uint64_t revision() const { return _revision; }
  std::size_t size() const { return _entries.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<Entry>> _entries;
  kit::ChangeNotifier _changed;
  std::uint64_t _revision = 0;
};

}  // namespace brelo
