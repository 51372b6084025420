#pragma once
// A part of a screen rebuilt whenever one user's presence changes, and the short line that
// tells a presence under a name ("En ligne", "Hors ligne depuis 09:05").

#include <gtkmm/box.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/task_scope.h"
#include "matrix/presence.h"
#include "matrix/stream.h"

namespace brelo {

namespace matrix {
class Client;
}

// The presence line; empty for no presence, or offline without a time of last activity.
// `nowMs`: the wall time the day is compared with (the kit clock's by default).
std::string describePresence(const std::optional<matrix::UserPresence>& presence);
std::string describePresence(const std::optional<matrix::UserPresence>& presence, std::int64_t nowMs);

class PresenceBuilder : public Gtk::Box {
 public:
  using Builder = std::function<std::unique_ptr<Gtk::Widget>(const std::optional<matrix::UserPresence>&)>;

  PresenceBuilder(matrix::Client& client, std::string userId, Builder builder);
  ~PresenceBuilder() override;

  // Follows another user (a recycled row): builds at once with what is known of them.
  void setUserId(std::string userId);
  const std::string& userId() const { return _userId; }
  const std::optional<matrix::UserPresence>& presence() const { return _presence; }
  Gtk::Widget* child() { return _child.get(); }

 private:
  void build();
  void showChild();
  kit::Task<void> fetch(std::string userId);

  matrix::Client& _client;
  std::string _userId;
  Builder _builder;
  std::optional<matrix::UserPresence> _presence;  // the latest from the stream, else fetched
  bool _changed = false;                          // a change arrived from the stream
  std::unique_ptr<Gtk::Widget> _child;
  matrix::Subscription _changes;
  std::unique_ptr<kit::TaskScope> _fetches;
};

}  // namespace brelo
