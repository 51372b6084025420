#include "matrix/event.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "matrix/edits.h"
#include "matrix/json_parse.h"
#include "matrix/json_read.h"
#include "matrix/redaction.h"

namespace brelo::matrix {
namespace {

const nlohmann::json& emptyObject() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

const std::string& emptyString() {
  static const std::string empty;
  return empty;
}

// A text many events share (a room id, a sender, a type), counted by the events holding it.
struct Interned {
  std::atomic<std::uint32_t> refs{0};
  std::string text;
};

// The shared texts. Any thread makes events (decryption runs on workers), so lookups take a lock;
// texts no event holds any more are dropped whenever the table has doubled since the last sweep,
// so a server sending ever new senders or types costs only what its live events name.
class InternTable {
 public:
  Interned* acquire(std::string_view text) {
    if (text.empty()) return nullptr;
    std::lock_guard lock(_mutex);
    if (auto it = _byText.find(text); it != _byText.end()) {
      it->second->refs.fetch_add(1, std::memory_order_relaxed);
      return it->second;
    }
    if (_byText.size() >= _sweepAt) sweep();
    auto* entry = new Interned;
    entry->text = text;
    entry->refs.store(1, std::memory_order_relaxed);
    _byText.emplace(entry->text, entry);
    return entry;
  }

  // Another hold on an entry the caller already holds.
  static Interned* share(Interned* entry) {
    if (entry) entry->refs.fetch_add(1, std::memory_order_relaxed);
    return entry;
  }

  static void release(Interned* entry) {
    if (entry) entry->refs.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  // Under the lock: an entry at zero cannot be taken again meanwhile, and its last holder no
  // longer touches it.
  void sweep() {
    for (auto it = _byText.begin(); it != _byText.end();) {
      if (it->second->refs.load(std::memory_order_acquire) == 0) {
        Interned* dead = it->second;
        it = _byText.erase(it);
        delete dead;
      } else {
        ++it;
      }
    }
    _sweepAt = std::max<std::size_t>(1024, _byText.size() * 2);
  }

  std::mutex _mutex;
  std::unordered_map<std::string_view, Interned*> _byText;
  std::size_t _sweepAt = 1024;
};

InternTable& interned() {
  // Never destroyed: events in static storage may outlive any other static.
  static auto* table = new InternTable;
  return *table;
}

const std::string& textOf(const Interned* entry) { return entry ? entry->text : emptyString(); }

}  // namespace

// The fields few events have: a state key, a relation, a transaction id, a redaction's target.
// The texts are found where they stand in the event's JSON text (any place holding the same
// characters between quotes will do); one written with escapes there is read from the tree.
struct Event::Extras {
  enum Field { RelType, RelTarget, ReplyTo, Key, TransactionId, Redacts, kFields };
  static constexpr std::uint32_t kInTree = UINT32_MAX;

  std::optional<std::string> stateKey;
  std::array<std::uint32_t, kFields> at{};  // offset in the text, or kInTree
  std::array<std::uint32_t, kFields> size{};

  // Where `value` stands between quotes in `text`.
  void place(Field field, std::string_view value, std::string_view text) {
    size[field] = static_cast<std::uint32_t>(value.size());
    at[field] = kInTree;
    if (value.empty()) return;
    for (auto pos = text.find(value); pos != std::string_view::npos; pos = text.find(value, pos + 1)) {
      if (pos == 0 || text[pos - 1] != '"' || pos + value.size() >= text.size() || text[pos + value.size()] != '"')
        continue;
      at[field] = static_cast<std::uint32_t>(pos);
      return;
    }
  }
};

// One allocation per event: these fields, then the JSON text.
struct Event::Data {
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t size : 31 = 0;
  std::uint32_t redacted : 1 = 0;
  std::int64_t ts = 0;
  std::string eventId;
  Interned* roomId = nullptr;
  Interned* sender = nullptr;
  Interned* type = nullptr;
  std::unique_ptr<const Extras> extras;
  // The JSON tree, read from the text the first time it is asked for (from any thread: the first
  // one to finish keeps its tree).
  mutable std::atomic<nlohmann::json*> tree{nullptr};

  Data() = default;
  Data(const Data&) = delete;
  ~Data() {
    InternTable::release(roomId);
    InternTable::release(sender);
    InternTable::release(type);
    delete tree.load(std::memory_order_acquire);
  }

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  std::string_view text() const { return {reinterpret_cast<const char*>(this + 1), size}; }

  static Data* make(std::string_view text) {
    void* memory = ::operator new(sizeof(Data) + text.size());
    auto* d = new (memory) Data;
    d->size = static_cast<std::uint32_t>(text.size());
    if (!text.empty()) std::memcpy(d->bytes(), text.data(), text.size());
    return d;
  }
  // Everything but the tree, with the same text.
  static Data* copyOf(const Data& s) {
    Data* d = make(s.text());
    d->redacted = s.redacted;
    d->ts = s.ts;
    d->eventId = s.eventId;
    d->roomId = InternTable::share(s.roomId);
    d->sender = InternTable::share(s.sender);
    d->type = InternTable::share(s.type);
    if (s.extras) d->extras = std::make_unique<const Extras>(*s.extras);
    return d;
  }
  static void unref(Data* d) noexcept {
    if (d && d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      d->~Data();
      ::operator delete(d);
    }
  }
};

const char* toString(SendStatus status) {
  switch (status) {
    case SendStatus::Sending: return "sending";
    case SendStatus::Sent: return "sent";
    case SendStatus::Synced: return "synced";
    case SendStatus::Error: return "error";
  }
  return "?";
}

Event::Event(const Event& other) noexcept : _d(other._d), _status(other._status) {
  _d->refs.fetch_add(1, std::memory_order_relaxed);
}

Event::Event(Event&& other) noexcept : _d(other._d), _status(other._status) {
  // The moved-from event keeps a hold too, so that it stays readable (and never null).
  _d->refs.fetch_add(1, std::memory_order_relaxed);
}

Event& Event::operator=(const Event& other) noexcept {
  if (this == &other) return *this;
  other._d->refs.fetch_add(1, std::memory_order_relaxed);
  Data::unref(_d);
  _d = other._d;
  _status = other._status;
  return *this;
}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) std::swap(_d, other._d);
  _status = other._status;
  return *this;
}

Event::~Event() { Data::unref(_d); }

std::optional<Event> Event::build(const nlohmann::json& raw, const std::string_view* text, std::string_view roomId,
                                  bool basic) {
  if (!raw.is_object()) return std::nullopt;
  const auto* id = memberAt(raw, "event_id");
  const auto* ts = memberAt(raw, "origin_server_ts");
  const auto* unsignedObject = memberAt(raw, "unsigned");
  if (!basic) {
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    const auto* sender = memberAt(raw, "sender");
    if (!sender || !sender->is_string()) return std::nullopt;
    if (!ts || !ts->is_number()) return std::nullopt;
    if (unsignedObject && !unsignedObject->is_object()) return std::nullopt;
  }
  // A value the bounded reader could not keep (too deep, out of range, not UTF-8) condemns the
  // event that holds it, and that event alone.
  if (!isWhole(raw)) return std::nullopt;
  const auto* type = memberAt(raw, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const auto* content = memberAt(raw, "content");
  if (content && !content->is_object()) return std::nullopt;
  const auto* sender = memberAt(raw, "sender");
  if (sender && !sender->is_string()) return std::nullopt;
  const auto* stateKey = memberAt(raw, "state_key");
  if (stateKey && !stateKey->is_string()) return std::nullopt;

  std::int64_t time = 0;
  if (ts && ts->is_number_integer()) {
    if (ts->is_number_unsigned()) {
      if (ts->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        if (!basic) return std::nullopt;
      } else {
        time = static_cast<std::int64_t>(ts->get<std::uint64_t>());
      }
    } else {
      time = ts->get<std::int64_t>();
    }
  } else if (ts && ts->is_number_float() && !basic) {
    double d = ts->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    time = static_cast<std::int64_t>(d);
  }

  std::string written;
  std::string_view kept;
  if (text) {
    kept = *text;
  } else {
    written = raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    kept = written;
  }
  if (kept.size() >= (std::size_t(1) << 31)) return std::nullopt;

  Data* d = Data::make(kept);
  Event e(d);
  d->ts = time;
  if (id && id->is_string()) d->eventId = id->get<std::string>();
  std::string_view room = roomId;
  if (const auto* r = memberAt(raw, "room_id"); r && r->is_string() && !r->get_ref<const std::string&>().empty())
    room = r->get_ref<const std::string&>();
  auto& table = interned();
  d->roomId = table.acquire(room);
  if (sender) d->sender = table.acquire(sender->get_ref<const std::string&>());
  d->type = table.acquire(type->get_ref<const std::string&>());
  const nlohmann::json* unsignedData = unsignedObject && unsignedObject->is_object() ? unsignedObject : nullptr;
  d->redacted = unsignedData && memberAt(*unsignedData, "redacted_because") != nullptr;

  Extras extras;
  bool any = false;
  if (stateKey) {
    extras.stateKey = stateKey->get<std::string>();
    any = true;
  }
  const std::string_view held = d->text();
  auto take = [&](Extras::Field field, const nlohmann::json& object, const char* name) {
    const std::string* value = stringPtrAt(object, name);
    if (!value || value->empty()) return;
    extras.place(field, *value, held);
    any = true;
  };
  if (content) {
    if (const auto* rel = objectAt(*content, "m.relates_to")) {
      take(Extras::RelType, *rel, "rel_type");
      take(Extras::RelTarget, *rel, "event_id");
      take(Extras::Key, *rel, "key");
      if (const auto* reply = objectAt(*rel, "m.in_reply_to")) take(Extras::ReplyTo, *reply, "event_id");
    }
  }
  if (unsignedData) take(Extras::TransactionId, *unsignedData, "transaction_id");
  if (type->get_ref<const std::string&>() == "m.room.redaction") {
    const std::string* target = content ? stringPtrAt(*content, "redacts") : nullptr;
    if (target && !target->empty())
      take(Extras::Redacts, *content, "redacts");
    else
      take(Extras::Redacts, raw, "redacts");
  }
  if (any) d->extras = std::make_unique<const Extras>(std::move(extras));
  return e;
}

std::optional<Event> Event::parseBasic(const nlohmann::json& raw, std::string_view roomId) {
  return build(raw, nullptr, roomId, true);
}

std::optional<Event> Event::parse(const nlohmann::json& raw, std::string_view roomId) {
  return build(raw, nullptr, roomId, false);
}

std::optional<Event> Event::fromText(std::string_view text, std::string_view roomId, bool basic) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return std::nullopt;
  return build(parsed.value, &text, roomId, basic);
}

Event Event::fromTree(nlohmann::json tree, std::string_view roomId, SendStatus status, bool keepTree) {
  // The room id is the event's own field; the text need not repeat it.
  if (const auto* r = memberAt(tree, "room_id"); r && r->is_string() && *r == roomId) tree.erase("room_id");
  auto e = build(tree, nullptr, roomId, true);
  if (!e) e = build(nlohmann::json{{"type", ""}}, nullptr, roomId, true);  // unreachable: `tree` is an event
  e->_status = status;
  if (keepTree) {
    if (!roomId.empty()) tree["room_id"] = roomId;
    e->_d->tree.store(new nlohmann::json(std::move(tree)), std::memory_order_release);
  }
  return std::move(*e);
}

Event Event::localEcho(std::string_view roomId, std::string_view sender, std::string_view type,
                       const nlohmann::json& content, std::string_view transactionId, std::int64_t nowMs,
                       std::optional<std::string> stateKey) {
  nlohmann::json raw = {{"type", type},
                        {"sender", sender},
                        {"event_id", transactionId},
                        {"origin_server_ts", nowMs},
                        {"content", content.is_object() ? content : nlohmann::json::object()},
                        {"unsigned", {{"transaction_id", transactionId}}}};
  if (stateKey) raw["state_key"] = *stateKey;
  return fromTree(std::move(raw), roomId, SendStatus::Sending, true);
}

const std::string& Event::eventId() const noexcept { return _d->eventId; }
const std::string& Event::type() const noexcept { return textOf(_d->type); }
const std::string& Event::sender() const noexcept { return textOf(_d->sender); }
const std::string& Event::roomId() const noexcept { return textOf(_d->roomId); }
std::int64_t Event::originServerTs() const noexcept { return _d->ts; }
bool Event::isRedacted() const noexcept { return _d->redacted; }
std::string_view Event::text() const noexcept { return _d->text(); }

const std::optional<std::string>& Event::stateKey() const noexcept {
  static const std::optional<std::string> none;
  return _d->extras ? _d->extras->stateKey : none;
}

nlohmann::json Event::treeCopy() const {
  if (const auto* tree = _d->tree.load(std::memory_order_acquire)) return *tree;
  // The text passed the bounded reader (or was written from a tree that did) when the event was
  // made, so this read cannot fail; an empty object stands in if it ever does.
  auto parsed = parseJson(_d->text());
  nlohmann::json tree = parsed.value.is_object() ? std::move(parsed.value) : nlohmann::json::object();
  if (!roomId().empty() && !tree.contains("room_id")) tree["room_id"] = roomId();
  return tree;
}

const nlohmann::json& Event::raw() const {
  if (const auto* tree = _d->tree.load(std::memory_order_acquire)) return *tree;
  auto* fresh = new nlohmann::json(treeCopy());
  nlohmann::json* expected = nullptr;
  if (_d->tree.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *expected;
}

const nlohmann::json& Event::content() const {
  const auto* c = memberAt(raw(), "content");
  return c && c->is_object() ? *c : emptyObject();
}

const nlohmann::json& Event::unsignedData() const {
  const auto* u = memberAt(raw(), "unsigned");
  return u && u->is_object() ? *u : emptyObject();
}

std::string Event::msgtype() const {
  std::string t = stringAt(content(), "msgtype");
  return t.empty() ? "m.text" : t;
}

std::string Event::body() const { return stringAt(content(), "body"); }

std::string Event::bodyWithoutReplyFallback() const {
  std::string b = body();
  if (inReplyTo().empty() || b.rfind("> ", 0) != 0) return b;
  // The fallback is a run of lines starting with "> " followed by one empty line.
  std::size_t pos = 0;
  while (pos < b.size() && b.compare(pos, 2, "> ") == 0) {
    auto nl = b.find('\n', pos);
    if (nl == std::string::npos) return std::string();
    pos = nl + 1;
  }
  if (pos < b.size() && b[pos] == '\n') ++pos;
  return b.substr(pos);
}

std::string_view Event::extra(int which) const {
  const Extras* x = _d->extras.get();
  const auto field = static_cast<Extras::Field>(which);
  if (!x || x->size[field] == 0) return {};
  if (x->at[field] != Extras::kInTree) return _d->text().substr(x->at[field], x->size[field]);
  // Written with escapes in the text: read from the tree (kept with the event), as it stands there.
  auto view = [](const nlohmann::json& object, const char* name) {
    const std::string* s = stringPtrAt(object, name);
    return s ? std::string_view(*s) : std::string_view();
  };
  const auto* rel = objectAt(content(), "m.relates_to");
  switch (field) {
    case Extras::RelType: return rel ? view(*rel, "rel_type") : std::string_view();
    case Extras::RelTarget: return rel ? view(*rel, "event_id") : std::string_view();
    case Extras::Key: return rel ? view(*rel, "key") : std::string_view();
    case Extras::ReplyTo: {
      const auto* reply = rel ? objectAt(*rel, "m.in_reply_to") : nullptr;
      return reply ? view(*reply, "event_id") : std::string_view();
    }
    case Extras::TransactionId: return view(unsignedData(), "transaction_id");
    case Extras::Redacts: {
      std::string_view target = view(content(), "redacts");
      return target.empty() ? view(raw(), "redacts") : target;
    }
    case Extras::kFields: break;
  }
  return {};
}

std::string Event::relationType() const { return std::string(extra(Extras::RelType)); }
std::string Event::relationTarget() const { return std::string(extra(Extras::RelTarget)); }
std::string_view Event::relationTargetView() const { return extra(Extras::RelTarget); }
std::string Event::inReplyTo() const { return std::string(extra(Extras::ReplyTo)); }
std::string Event::annotationKey() const { return std::string(extra(Extras::Key)); }
std::string Event::transactionId() const { return std::string(extra(Extras::TransactionId)); }
std::string Event::redacts() const { return std::string(extra(Extras::Redacts)); }

void Event::setEventId(std::string id) {
  if (id == _d->eventId) return;
  Data* copy = Data::copyOf(*_d);
  copy->eventId = std::move(id);
  Data::unref(_d);
  _d = copy;
}

Event Event::redactedBy(const Event& redaction, std::string_view roomVersion) const {
  // Neither tree is kept: the redacted copy replaces this event, and the redaction is read once.
  nlohmann::json out = redactEvent(treeCopy(), roomVersion);
  nlohmann::json unsignedOut = nlohmann::json::object();
  if (auto txn = transactionId(); !txn.empty()) unsignedOut["transaction_id"] = txn;
  unsignedOut["redacted_because"] = redaction.treeCopy();
  out["unsigned"] = std::move(unsignedOut);
  Event e = fromTree(std::move(out), roomId(), _status, false);
  // An echo keeps the id the send gave it.
  if (e.eventId() != eventId()) e.setEventId(eventId());
  return e;
}

std::optional<Event> Event::bundledEdit() const {
  const auto* relations = objectAt(unsignedData(), "m.relations");
  const auto* replace = relations ? objectAt(*relations, "m.replace") : nullptr;
  if (!replace) return std::nullopt;
  auto edit = parse(*replace, roomId());
  if (!edit) return std::nullopt;
  // Both trees carry the room id (the edit's own, else this event's).
  if (!isValidReplacement(raw(), edit->raw())) return std::nullopt;
  return edit;
}

Event Event::withReplacement(const Event& edit) const {
  nlohmann::json out = raw();
  const auto* newContent = memberAt(edit.content(), "m.new_content");
  nlohmann::json content = newContent && newContent->is_object() ? *newContent : nlohmann::json::object();
  // The original's relation (a reply, a thread) stays: the new content never carries it.
  if (const auto* rel = memberAt(this->content(), "m.relates_to")) content["m.relates_to"] = *rel;
  out["content"] = std::move(content);
  out["event_id"] = edit.eventId();
  out["origin_server_ts"] = edit.originServerTs();
  return fromTree(std::move(out), roomId(), edit.status(), true);
}

Event Event::withRoomId(std::string_view roomId) const {
  if (!this->roomId().empty() || roomId.empty()) return *this;
  Data* copy = Data::copyOf(*_d);
  copy->roomId = interned().acquire(roomId);
  return Event(copy, _status);
}

}  // namespace brelo::matrix
