/*
 * Folds Matrix call events into one record per call and keeps a limited list of them in the
 * encrypted preferences. Events arrive one by one from the live timeline or in batches from a
 * loaded one, and both ways go through the same apply step. The outcome, label and icon are worked
 * out from the record when asked for, so a ringing call becomes missed as time passes without any
 * new event. The map of records and the list of ids must hold the same calls. A change schedules a
 * delayed save, which also sorts and trims the history.
 */
#include "services/calls/call_history.h"

#include "kit/services.h"
#include <algorithm>
#include <limits>

#include "l10n/tr.h"
#include "matrix/client.h"
#include "platform/encrypted_prefs.h"

namespace brelo {

namespace {

constexpr auto kSaveDelay = std::chrono::seconds(2);
// Dates a stored time may hold: the years 0 to 9999.
constexpr std::int64_t kMinMs = -62167219200000LL;
constexpr std::int64_t kMaxMs = 253402300799999LL;

// Looks for a video media line in the session description under the given key. A missing or
// wrongly typed level counts as no video instead of throwing, as the content comes from other
// clients.
bool sdpHasVideo(const nlohmann::json& content, const char* key) {
  if (!content.is_object()) return false;
  auto d = content.find(key);
  if (d == content.end() || !d->is_object()) return false;
  auto sdp = d->find("sdp");
  return sdp != d->end() && sdp->is_string() && sdp->get_ref<const std::string&>().find("m=video") != std::string::npos;
}

std::int64_t nowMs(std::optional<std::int64_t> given) { return given ? *given : kit::Clock::current().wallNowMs(); }

// An absent key and a null both mean no value; another type throws, which makes load stop at that
// record.
std::optional<std::string> optionalText(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("call record: ") + key + " is not a text");
  return it->get<std::string>();
}

// More lenient than optionalText about types: a null, a text or a fraction counts as absent, and
// only an integer outside the allowed years throws.
CallRecord::Time optionalTime(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < kMinMs || v > kMaxMs) throw std::runtime_error(std::string("call record: ") + key + " out of range");
  return v;
}

nlohmann::ordered_json orNull(const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; }
nlohmann::ordered_json orNull(const CallRecord::Time& v) { return v ? nlohmann::ordered_json(*v) : nullptr; }

}  // namespace

// Searching backwards from position 0 can match only at the start, so this is a prefix test. Call
// events without a textual call_id are ignored everywhere, since records are keyed by it.
std::optional<std::string> callIdOf(const matrix::Event& event) {
  if (event.type().rfind("m.call.", 0) != 0) return std::nullopt;
  const auto& content = event.content();
  if (!content.is_object()) return std::nullopt;
  auto it = content.find("call_id");
  if (it == content.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Rounds down, and drops the seconds from one hour on: 59999 ms gives "59 s", 125000 ms "2 min 5
// s" and 3900000 ms "1 h 05". A negative duration gives "0 s".
std::string formatCallDuration(std::chrono::milliseconds duration) {
  const long long total = std::max<long long>(0, duration.count() / 1000);
  if (total < 60) return std::to_string(total) + " s";
  if (total < 3600) return std::to_string(total / 60) + " min " + std::to_string(total % 60) + " s";
  const long long minutes = (total / 60) % 60;
  return std::to_string(total / 3600) + " h " + (minutes < 10 ? "0" : "") + std::to_string(minutes);
}

// Returns whether the event counts as a change, which note uses to decide on a save. Except for
// the invite, the first event of a kind wins, so the result depends on the order in which events
// are applied.
bool CallRecord::apply(const matrix::Event& event) {
  const std::string& type = event.type();
  const std::int64_t ts = event.originServerTs();
  const auto& content = event.content();
  // A repeated invite overwrites the sender, time and event id. Video is only ever switched on
  // here, so a renegotiation applied before the invite is not undone.
  if (type == "m.call.invite") {
    from = event.sender();
    s = ts;
    inv = event.eventId();
    if (content.is_object())
      if (auto it = content.find("lifetime"); it != content.end() && it->is_number_integer()) l = it->get<std::int64_t>();
    if (sdpHasVideo(content, "offer")) v = true;
    return true;
  }
  if (type == "m.call.answer") {
    if (a) return false;
    a = ts;
    return true;
  }
  if (type == "m.call.negotiate") {
    // A renegotiation can add video but not take it away: the record tells whether the call had
    // video at some point.
    if (v) return false;
    if (!sdpHasVideo(content, "description")) return false;
    v = true;
    return true;
  }
  if (type == "m.call.reject") {
    // A reject that follows a hangup still marks the call as rejected but keeps the first end and
    // its author: a hangup at 1000 and a reject at 1200 leave e at 1000.
    if (e && rej) return false;
    rej = true;
    if (!e) e = ts;
    if (!by) by = event.sender();
    return true;
  }
  if (type == "m.call.hangup") {
    // The first end stands, whether it came from a hangup or a reject, so a hangup after a reject
    // changes nothing.
    if (e) return false;
    e = ts;
    by = event.sender();
    why.reset();
    if (content.is_object())
      if (auto it = content.find("reason"); it != content.end() && it->is_string()) why = it->get<std::string>();
    return true;
  }
  return false;
}

// The order of the tests matters: an answered call stays answered however it ended, and an
// explicit reject outweighs the hangup's reason.
CallOutcome CallRecord::outcome(std::optional<std::int64_t> now) const {
  if (a) return CallOutcome::answered;
  if (rej) return CallOutcome::rejected;
  if (!e) {
    // Without an invite time the lifetime cannot be measured, so the call counts as ringing. With
    // an invite at 100000 and a lifetime of 60000, it still rings at 160000 and is missed from
    // 160001.
    if (!s) return CallOutcome::ringing;
    return nowMs(now) - *s > l ? CallOutcome::missed : CallOutcome::ringing;
  }
  if (why == "invite_timeout") return CallOutcome::missed;
  if (why == "ice_failed" || why == "ice_timeout" || why == "user_media_failed") return CallOutcome::failed;
  // With no telling reason, the author of the end decides: the caller cancelled, anyone else
  // rejected. An unknown caller or author also gives rejected.
  return by && from && *by == *from ? CallOutcome::cancelled : CallOutcome::rejected;
}

// An end at or before the answer gives no duration rather than zero or a negative one.
std::optional<std::chrono::milliseconds> CallRecord::duration() const {
  if (!a || !e || *e <= *a) return std::nullopt;
  return std::chrono::milliseconds(*e - *a);
}

// A call the caller gave up on is a missed call for the person called.
bool CallRecord::isMissedFor(const std::string& me, std::optional<std::int64_t> now) const {
  const auto o = outcome(now);
  return !outgoing(me) && (o == CallOutcome::missed || o == CallOutcome::cancelled);
}

std::string CallRecord::label(const std::string& me, std::optional<std::int64_t> now) const {
  CallOutcome o = outcome(now);
  const bool out = outgoing(me);
  // A caller who waited at least five seconds reads "no answer" instead of "cancelled": an invite
  // at 10000 ended at 15000 changes, one ended at 14999 does not. Only the text changes, not the
  // outcome.
  if (o == CallOutcome::cancelled && out && s && e && *e - *s >= 5000) o = CallOutcome::missed;
  switch (o) {
    case CallOutcome::ringing: return v ? tr("Appel vidéo en cours…") : tr("Appel audio en cours…");
    case CallOutcome::answered:
      if (out) return v ? tr("Appel vidéo émis") : tr("Appel audio émis");
      return v ? tr("Appel vidéo reçu") : tr("Appel audio reçu");
    case CallOutcome::missed:
      if (out) return v ? tr("Appel vidéo sans réponse") : tr("Appel audio sans réponse");
      return v ? tr("Appel vidéo manqué") : tr("Appel audio manqué");
    case CallOutcome::cancelled:
      if (out) return v ? tr("Appel vidéo annulé") : tr("Appel audio annulé");
      return v ? tr("Appel vidéo manqué") : tr("Appel audio manqué");
    case CallOutcome::rejected:
      if (out) return v ? tr("Appel vidéo refusé") : tr("Appel audio refusé");
      return v ? tr("Appel vidéo refusé par toi") : tr("Appel audio refusé par toi");
    case CallOutcome::failed: return v ? tr("Appel vidéo interrompu") : tr("Appel audio interrompu");
  }
  return {};
}

// Missed and cancelled share their icons, so the five-second rule of label needs no counterpart
// here.
CallIcon CallRecord::icon(const std::string& me, std::optional<std::int64_t> now) const {
  switch (outcome(now)) {
    case CallOutcome::answered:
    case CallOutcome::ringing: return outgoing(me) ? CallIcon::made : CallIcon::received;
    case CallOutcome::rejected:
    case CallOutcome::failed: return CallIcon::ended;
    case CallOutcome::missed:
    case CallOutcome::cancelled: return outgoing(me) ? CallIcon::missedOutgoing : CallIcon::missed;
  }
  return CallIcon::ended;
}

// The key order is fixed and empty values are written as null, so equal records give equal text;
// merge compares records that way.
nlohmann::ordered_json CallRecord::toJson() const {
  nlohmann::ordered_json j;
  j["c"] = c;
  j["r"] = r;
  j["from"] = orNull(from);
  j["s"] = orNull(s);
  j["v"] = v;
  j["l"] = l;
  j["a"] = orNull(a);
  j["e"] = orNull(e);
  j["by"] = orNull(by);
  j["why"] = orNull(why);
  j["rej"] = rej;
  j["inv"] = orNull(inv);
  return j;
}

// Only the call and room ids are required. A flag that is absent or not a boolean reads as false,
// and a missing lifetime keeps the default of a new record.
CallRecord CallRecord::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::runtime_error("call record: not an object");
  auto c = json.find("c");
  auto r = json.find("r");
  if (c == json.end() || !c->is_string() || r == json.end() || !r->is_string())
    throw std::runtime_error("call record: no call or room id");
  CallRecord record(c->get<std::string>(), r->get<std::string>());
  record.from = optionalText(json, "from");
  record.by = optionalText(json, "by");
  record.why = optionalText(json, "why");
  record.inv = optionalText(json, "inv");
  auto flag = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
  };
  record.v = flag("v");
  record.rej = flag("rej");
  if (auto it = json.find("l"); it != json.end() && it->is_number_integer()) record.l = it->get<std::int64_t>();
  record.s = optionalTime(json, "s");
  record.a = optionalTime(json, "a");
  record.e = optionalTime(json, "e");
  return record;
}

// --- the history -------------------------------------------------------------------------------

CallHistory& CallHistory::instance() {
  return kit::serviceOr<CallHistory>([]() -> CallHistory& {
    static CallHistory history;
    return history;
  });
}

// Until the encrypted preferences are installed, reading finds nothing and writing does nothing,
// so the history lives in memory only.
CallHistory::CallHistory() {
  _store.read = []() -> std::optional<std::string> {
    if (!EncryptedPrefs::isInstalled()) return std::nullopt;
    return Preferences::instance().getString(kPreference);
  };
  _store.write = [](std::string text) -> kit::Task<void> {
    if (!EncryptedPrefs::isInstalled()) co_return;
    co_await kit::attempt(Preferences::instance().setString(kPreference, std::move(text)));
  };
}

void CallHistory::load() {
  if (_loaded) return;
  // Set before reading, so a failed or damaged read is not tried again and a second call cannot
  // put old records over newer ones.
  _loaded = true;
  std::optional<std::string> text;
  try {
    text = _store.read ? _store.read() : std::nullopt;
  } catch (const std::exception&) {
    return;
  }
  if (!text) return;
  // A damaged list keeps the records read before the damage.
  auto list = nlohmann::json::parse(*text, nullptr, false);
  // Text that is not valid JSON parses to a discarded value, which is no array, and so yields no
  // record at all. Keeping the first records works only for a bad element inside a valid array.
  if (!list.is_array()) return;
  for (const auto& element : list) {
    try {
      // Stored directly, not through note, as loading is no reason to save.
      store(CallRecord::fromJson(element));
    } catch (const std::exception&) {
      return;
    }
  }
}

kit::Task<void> CallHistory::init(matrix::Client& client) {
  // Loading comes before listening, so live events continue the stored records instead of being
  // overwritten by them.
  load();
  _live = client.timelineEvents.listen([this](const matrix::Event& e) {
    // A local echo has not been confirmed by the server; since the first answer or end wins, its
    // provisional time would stay in the record.
    if (!e.isLocalEcho()) note(e);
  });
  co_return;
}

void CallHistory::store(CallRecord record) {
  auto it = _records.find(record.c);
  if (it == _records.end()) {
    // The id is copied before the record is moved from. A known id keeps its place in the list, so
    // it appears there once.
    _order.push_back(record.c);
    _records.emplace(record.c, std::move(record));
  } else {
    it->second = std::move(record);
  }
}

// The pointer is null for an unknown call. It must not be kept across a save, which clears and
// refills the map.
const CallRecord* CallHistory::record(const std::string& callId) const {
  auto it = _records.find(callId);
  return it == _records.end() ? nullptr : &it->second;
}

// Returns copies in the order of the id list, which is not strictly by time: after a save the
// newest come first, and calls seen since then follow at the end.
std::vector<CallRecord> CallHistory::recordsOfRoom(const std::string& roomId) const {
  std::vector<CallRecord> out;
  for (const auto& id : _order) {
    const auto& r = _records.at(id);
    if (r.r == roomId) out.push_back(r);
  }
  return out;
}

// Whichever event comes first creates the record, so an answer seen before its invite is kept.
// Events that change nothing, such as m.call.candidates, schedule no save.
void CallHistory::note(const matrix::Event& event) {
  auto id = callIdOf(event);
  if (!id) return;
  auto it = _records.find(*id);
  if (it == _records.end()) {
    store(CallRecord(*id, event.roomId()));
    it = _records.find(*id);
  }
  if (it->second.apply(event)) scheduleSave();
}

// For an unknown call, builds a temporary record from this single event and does not store it.
std::optional<CallRecord> CallHistory::recordOf(const matrix::Event& event) const {
  auto id = callIdOf(event);
  if (!id) return std::nullopt;
  if (const CallRecord* r = record(*id)) return *r;
  CallRecord fresh(*id, event.roomId());
  fresh.apply(event);
  return fresh;
}

void CallHistory::merge(const std::map<std::string, CallRecord>& records) {
  bool stored = false;
  for (const auto& [id, r] : records) {
    // Without its invite, a record covers only part of a call and would replace a fuller one,
    // because store replaces the whole record.
    if (!r.s) continue;
    if (const CallRecord* kept = record(id); kept && kept->toJson().dump() == r.toJson().dump()) continue;
    store(r);
    stored = true;
  }
  if (stored) scheduleSave();
}

void CallHistory::scheduleSave() {
  // The save writes the records as they are when it runs, so it also covers changes made during
  // the delay.
  _saveTimer = kit::Clock::current().after(kSaveDelay, [this] { _tasks.spawn(saveNow(), "call history saved"); });
}

kit::Task<void> CallHistory::saveNow() {
  _saveTimer = {};
  std::vector<CallRecord> all;
  for (const auto& id : _order) all.push_back(_records.at(id));
  // Sorts by start, else by end. A record with neither gets the earliest date, goes last and is
  // the first to be trimmed.
  auto key = [](const CallRecord& r) {
    if (r.s) return *r.s;
    if (r.e) return *r.e;
    return kMinMs;
  };
  std::stable_sort(all.begin(), all.end(), [&](const CallRecord& x, const CallRecord& y) { return key(x) > key(y); });
  if (all.size() > kKept) all.erase(all.begin() + kKept, all.end());
  // The memory is rebuilt from the trimmed list, so it holds the same calls in the same order as
  // the saved text. This finishes before the co_await, so no other task sees it half filled.
  _records.clear();
  _order.clear();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& r : all) {
    list.push_back(r.toJson());
    store(std::move(r));
  }
  if (_store.write) co_await kit::attempt(_store.write(list.dump()));
}

std::map<std::string, CallRecord> callRecordsOf(const std::vector<matrix::Event>& events) {
  std::vector<const matrix::Event*> calls;
  for (const auto& e : events)
    if (callIdOf(e)) calls.push_back(&e);
  // Events may come in any order, while apply keeps the first answer and the first end. Of two
  // hangups at 9000 and 9100, sorting makes the one at 9000 count; equal times keep their given
  // order.
  std::stable_sort(calls.begin(), calls.end(),
                   [](const matrix::Event* x, const matrix::Event* y) { return x->originServerTs() < y->originServerTs(); });
  std::map<std::string, CallRecord> fresh;
  for (const auto* e : calls) {
    const std::string id = *callIdOf(*e);
    auto it = fresh.find(id);
    if (it == fresh.end()) it = fresh.emplace(id, CallRecord(id, e->roomId())).first;
    it->second.apply(*e);
  }
  // The shared history takes over only the records that have an invite; the caller gets them all,
  // built from these events alone.
  CallHistory::instance().merge(fresh);
  return fresh;
}

}  // namespace brelo
