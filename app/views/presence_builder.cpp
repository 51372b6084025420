/*
 * Keeps a child widget in step with one user's presence, and puts a presence into a short line of
 * text. A build takes the client's cached presence or else starts a fetch, then makes the child
 * from what is known; a fetch that brings an answer makes it again. Once the stream has told a
 * change, it alone counts until `setUserId` starts over.
 */
#include "views/presence_builder.h"

#include <glib.h>

#include <cstdio>

#include "kit/clock.h"
#include "kit/local_time.h"
#include "l10n/tr.h"
#include "matrix/client.h"

namespace brelo {
namespace {

GDateTime* localTime(std::int64_t ms) { return kit::localDateTime(ms); }

std::string twoDigits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

}  // namespace

std::string describePresence(const std::optional<matrix::UserPresence>& presence) {
  return describePresence(presence, kit::Clock::current().wallNowMs());
}

std::string describePresence(const std::optional<matrix::UserPresence>& presence, std::int64_t nowMs) {
  if (!presence) return "";
  if (presence->kind == matrix::UserPresence::Kind::online) return tr("En ligne");
  if (!presence->lastActiveMs) return "";
  GDateTime* time = localTime(*presence->lastActiveMs);
  GDateTime* now = localTime(nowMs);
  std::string text;
  if (time && now) {
    // Compares calendar days, not a span of 24 hours: activity at 23:50 read at 00:10 gives the
    // date. The year counts too, as day 40 comes back every year.
    const bool today = g_date_time_get_year(time) == g_date_time_get_year(now) &&
                       g_date_time_get_day_of_year(time) == g_date_time_get_day_of_year(now);
    if (today)
      text = tr("Hors ligne depuis {v0}:{v1}", {{"v0", twoDigits(g_date_time_get_hour(time))},
                                                {"v1", twoDigits(g_date_time_get_minute(time))}});
    else
      text = tr("Hors ligne depuis le {v0}/{v1}", {{"v0", twoDigits(g_date_time_get_day_of_month(time))},
                                                   {"v1", twoDigits(g_date_time_get_month(time))}});
  }
  if (time) g_date_time_unref(time);
  if (now) g_date_time_unref(now);
  return text;
}

PresenceBuilder::PresenceBuilder(matrix::Client& client, std::string userId, Builder builder)
    : _client(client), _builder(std::move(builder)) {
  set_name("brelo-presence-builder");
  _changes = _client.presenceChanged.listen([this](const matrix::UserPresence& presence) {
    if (presence.userId != _userId) return;
    _presence = presence;
    // Makes the build below skip the cache and the fetch, which could replace the presence just
    // received.
    _changed = true;
    build();
  });
  // Comes after the listener is set, because it builds at once and a change from then on must be
  // heard.
  setUserId(std::move(userId));
  show();
}

PresenceBuilder::~PresenceBuilder() = default;

void PresenceBuilder::setUserId(std::string userId) {
  _userId = std::move(userId);
  _presence.reset();
  _changed = false;
  _fetches = std::make_unique<kit::TaskScope>();
  build();
}

void PresenceBuilder::build() {
  // Until the stream tells a change, each build also asks the client, which answers from its
  // cache or the server.
  if (!_changed) {
    if (auto cached = _client.cachedPresence(_userId))
      _presence = std::move(cached);
    else
      _fetches->spawn(fetch(_userId), "présence");
  }
  showChild();
}

void PresenceBuilder::showChild() {
  // The old child leaves the box while it still exists; the assignment below destroys it after the
  // builder has run. An empty builder, or one that returns null, leaves the box without a child.
  if (_child) remove(*_child);
  _child = _builder ? _builder(_presence) : nullptr;
  if (_child) {
    pack_start(*_child, Gtk::PACK_EXPAND_WIDGET);
    _child->show();
  }
}

kit::Task<void> PresenceBuilder::fetch(std::string userId) {
  std::optional<matrix::UserPresence> fetched;
  try {
    fetched = co_await _client.fetchPresence(userId);
  } catch (const std::exception&) {
    // Presence errors leave the presence unknown.
  }
  // Things may have moved during the wait: a change from the stream is newer than this answer, and
  // the row may now follow another user. `userId` is the coroutine's own copy, so it still names
  // the user who was asked about.
  if (!fetched || _changed || userId != _userId) co_return;
  _presence = std::move(fetched);
  showChild();
}

}  // namespace brelo
