/*
 * Plays a two-person hand game over room events: the challenge carries only a hash of the
 * launcher's hand, the opponent answers with an open hand, and a reveal publishes the key that
 * proves the first. sendChallenge keeps hand and key in ChifoumiSeals; when the answer arrives,
 * ChifoumiAutoReveal finds them and calls sendReveal. The fromEvent readers turn events into
 * records, which answerOf, revealOf and duelOf join for duelIn, duelStatus and verifiedDuel. A
 * seal must be stored before its challenge leaves, because the key cannot be recovered from the
 * event.
 */
#include "services/games/chifoumi_service.h"

#include "kit/services.h"
#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "kit/clock.h"
#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/log.h"
#include "services/games/message_type.h"
#include "services/games/secure_random.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo::games {

using matrix::Event;
using nlohmann::json;

namespace {

// These sizes fix the accepted texts too: 16 bytes make 24 Base64 characters and 32 make 44,
// padding included. Changing a size or the domain stops seals already sent from opening.
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kSealBytes = 32;
constexpr const char* kSealDomain = "fr.levarlette.chifoumi.seal";
constexpr const char* kSealsPref = "chifoumi_seals";
// One challenge can take two entries, since sendChallenge stores its seal under the transaction id
// and then under the event id.
constexpr std::size_t kMaxSeals = 200;

std::string base64(const std::string& bytes) {
  // GLib allocates this text, so it is copied out and released with g_free.
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// Padded standard Base64 of exactly `size` bytes, in its one canonical spelling; none otherwise.
std::optional<std::string> unbase64(std::string_view text, std::size_t size) {
  // Rounds up to whole groups of three bytes: for 32 bytes, 34 / 3 gives 11 groups, hence 44
  // characters.
  if (text.size() != 4 * ((size + 2) / 3)) return std::nullopt;
  // g_base64_decode skips characters outside the alphabet instead of failing, so they are refused
  // beforehand.
  for (char c : text)
    if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  std::string copy(text);
  gsize len = 0;
  guchar* raw = g_base64_decode(copy.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(raw), len);
  g_free(raw);
  // Encoding again exposes texts that differ yet decode to the same bytes, such as stray bits in
  // the last character that decoding discards.
  if (len != size || base64(out) != copy) return std::nullopt;
  return out;
}

// Hashes the domain, a zero byte, the key and the hand's name. sealHand and sealOpens both pass a
// key of kKeyBytes, so the point where the key ends and the name begins is fixed.
std::string commitment(const std::string& key, Hand hand) {
  std::string input = kSealDomain;
  input += '\0';
  input += key;
  input += handName(hand);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != kSealBytes)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

const json* block(const Event& event) {
  auto it = event.content().find(kChifoumiType);
  return it != event.content().end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> textAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Distinct event ids never tie, so answerOf and revealOf pick the same event whatever order they
// scan in.
bool before(const Event& a, const Event& b) {
  if (a.originServerTs() != b.originServerTs()) return a.originServerTs() < b.originServerTs();
  return a.eventId() < b.eventId();
}

json reference(const std::string& eventId) { return {{"rel_type", "m.reference"}, {"event_id", eventId}}; }

}  // namespace

// --- Hands ------------------------------------------------------------------------------------

std::optional<Hand> handByName(std::string_view name) {
  if (name == "pierre") return Hand::pierre;
  if (name == "plume") return Hand::plume;
  if (name == "ciseaux") return Hand::ciseaux;
  return std::nullopt;
}

// get_ref reads the text without a copy but throws on another type, hence the test before it.
std::optional<Hand> handFromJson(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return handByName(std::string_view(value.get_ref<const std::string&>()));
}

// These words go into events, stored seals and the hash, so they stay untranslated, and renaming
// one would stop earlier seals from opening. handLabel gives the text to show.
const char* handName(Hand hand) {
  switch (hand) {
    case Hand::pierre: return "pierre";
    case Hand::plume: return "plume";
    case Hand::ciseaux: return "ciseaux";
  }
  return "";
}

std::string handLabel(Hand hand) {
  switch (hand) {
    case Hand::pierre: return tr("Pierre");
    case Hand::plume: return tr("Plume");
    case Hand::ciseaux: return tr("Ciseaux");
  }
  return {};
}

std::string handWithArticle(Hand hand) {
  switch (hand) {
    case Hand::pierre: return tr("la pierre");
    case Hand::plume: return tr("la plume");
    case Hand::ciseaux: return tr("les ciseaux");
  }
  return {};
}

std::string handHow(Hand hand) {
  switch (hand) {
    case Hand::pierre: return tr("La pierre casse les ciseaux");
    case Hand::plume: return tr("La plume enveloppe la pierre");
    case Hand::ciseaux: return tr("Les ciseaux coupent la plume");
  }
  return {};
}

// Equal hands give false in both orders, so a caller has to treat a tie apart, as
// ChifoumiDuel::winner does.
bool beats(Hand a, Hand b) {
  return (a == Hand::pierre && b == Hand::ciseaux) || (a == Hand::plume && b == Hand::pierre) ||
         (a == Hand::ciseaux && b == Hand::plume);
}

// --- Seals ------------------------------------------------------------------------------------

HandSeal sealHand(Hand hand) {
  // The key must be fresh for each seal: with only three hands, a hash of the hand alone could be
  // matched by trying all three.
  std::string key = secureBytes(kKeyBytes);
  return HandSeal{hand, base64(key), base64(commitment(key, hand))};
}

// Text of the wrong length or spelling answers false before any hashing. By the comparison both
// buffers hold kSealBytes, as CRYPTO_memcmp needs, and its running time does not tell where they
// differ.
bool sealOpens(std::string_view sealed, Hand hand, std::string_view key) {
  auto digest = unbase64(sealed, kSealBytes);
  auto rawKey = unbase64(key, kKeyBytes);
  if (!digest || !rawKey) return false;
  std::string expected = commitment(*rawKey, hand);
  return CRYPTO_memcmp(expected.data(), digest->data(), kSealBytes) == 0;
}

// --- Readers ----------------------------------------------------------------------------------

std::optional<ChifoumiChallenge> ChifoumiChallenge::fromEvent(const Event& event) {
  if (messageType(event) != kChifoumiType) return std::nullopt;
  const json* b = block(event);
  if (!b) return std::nullopt;
  auto opponent = textAt(*b, "opponent");
  auto sealed = textAt(*b, "sealed");
  // A seal that does not decode to kSealBytes could never be opened, so the challenge is refused
  // here instead of waiting for a reveal that cannot come.
  if (!opponent || !sealed || !unbase64(*sealed, kSealBytes)) return std::nullopt;
  return ChifoumiChallenge{event.eventId(), event.sender(), *opponent, *sealed, textAt(*b, "rematch_of")};
}

// The opponent is taken from the event's sender, whereas `launcher` is merely what that sender
// wrote. duelOf checks the first against the challenge and ignores the second.
std::optional<ChifoumiPlay> ChifoumiPlay::fromEvent(const Event& event) {
  if (messageType(event) != kChifoumiPlayType) return std::nullopt;
  const json* b = block(event);
  if (!b) return std::nullopt;
  auto challenge = textAt(*b, "challenge_event_id");
  auto launcher = textAt(*b, "launcher");
  auto handIt = b->find("hand");
  if (!challenge || !launcher || handIt == b->end()) return std::nullopt;
  auto hand = handFromJson(*handIt);
  if (!hand) return std::nullopt;
  return ChifoumiPlay{event.eventId(), *challenge, *launcher, event.sender(), *hand};
}

// The fields sit directly in the content, not in a block under kChifoumiType, matching what
// sendReveal writes. The key stays text until sealOpens decodes it.
std::optional<ChifoumiReveal> ChifoumiReveal::fromEvent(const Event& event) {
  if (event.type() != kChifoumiRevealType) return std::nullopt;
  const json& c = event.content();
  auto challenge = textAt(c, "challenge_event_id");
  auto key = textAt(c, "key");
  auto handIt = c.find("hand");
  if (!challenge || !key || handIt == c.end()) return std::nullopt;
  auto hand = handFromJson(*handIt);
  if (!hand) return std::nullopt;
  return ChifoumiReveal{event.eventId(), *challenge, event.sender(), *hand, *key};
}

std::optional<std::string> ChifoumiDuel::winner() const {
  if (launcherHand == opponentHand) return std::nullopt;
  return beats(launcherHand, opponentHand) ? launcher : opponent;
}

// On a tie winner() is empty and equals no launcher, so the opponent's hand is returned, which is
// then the same as the launcher's.
Hand ChifoumiDuel::winningHand() const { return winner() == launcher ? launcherHand : opponentHand; }

// Gives a duel only when play and reveal both name this challenge, come from its two players, and
// the revealed hand opens the seal. Which answer came first and whether the reveal was in time are
// left to the callers.
std::optional<ChifoumiDuel> duelOf(const ChifoumiChallenge& challenge, const ChifoumiPlay& play,
                                   const ChifoumiReveal& reveal) {
  if (play.challengeEventId != challenge.eventId || play.opponent != challenge.opponent) return std::nullopt;
  if (reveal.challengeEventId != challenge.eventId || reveal.sender != challenge.launcher) return std::nullopt;
  if (!sealOpens(challenge.sealed, reveal.hand, reveal.key)) return std::nullopt;
  // The launcher and the launcher's hand come from the challenge and its seal, never from what
  // the play says of them.
  return ChifoumiDuel{challenge.eventId, challenge.launcher, challenge.opponent, reveal.hand, play.hand};
}

std::optional<Event> answerOf(const ChifoumiChallenge& challenge, const matrix::Timeline& timeline) {
  std::optional<Event> first;
  // The scan cannot stop at a match, because the earliest play wins: after one at 500 ms, another
  // at 300 ms replaces it.
  for (const Event* e : timeline.eventsNewestFirst()) {
    if (e->sender() != challenge.opponent) continue;
    auto play = ChifoumiPlay::fromEvent(*e);
    if (!play || play->challengeEventId != challenge.eventId) continue;
    if (!first || before(*e, *first)) first = *e;
  }
  return first;
}

std::optional<Event> revealOf(const ChifoumiChallenge& challenge, const std::vector<Event>& events) {
  std::optional<Event> first;
  for (const Event& e : events) {
    if (e.sender() != challenge.launcher) continue;
    auto reveal = ChifoumiReveal::fromEvent(e);
    if (!reveal || reveal->challengeEventId != challenge.eventId) continue;
    // Tested before the times are compared, so an earlier reveal that does not open the seal
    // cannot displace the one that does.
    if (!sealOpens(challenge.sealed, reveal->hand, reveal->key)) continue;  // a forged reveal
    if (!first || before(e, *first)) first = e;
  }
  return first;
}

// No time limit applies here, unlike in duelStatus, so a late reveal still gives a duel. The final
// dereferences hold because answerOf and revealOf return only events their readers accept.
std::optional<ChifoumiDuel> duelIn(const ChifoumiChallenge& challenge, const matrix::Timeline& timeline) {
  auto answer = answerOf(challenge, timeline);
  if (!answer) return std::nullopt;
  std::vector<Event> related;
  for (const Event* e : timeline.related(challenge.eventId, "m.reference")) related.push_back(*e);
  auto reveal = revealOf(challenge, related);
  if (!reveal) return std::nullopt;
  return duelOf(challenge, *ChifoumiPlay::fromEvent(*answer), *ChifoumiReveal::fromEvent(*reveal));
}

DuelStatus duelStatus(const ChifoumiChallenge& challenge, const matrix::Timeline& timeline, std::int64_t nowMs) {
  DuelStatus status;
  status.answer = answerOf(challenge, timeline);
  if (!status.answer) return status;
  // The limit runs from the answer's server time, not the challenge's, and includes its last
  // millisecond: a reveal stamped exactly deadlineMs counts, and at that same nowMs the stage is
  // still waitingReveal.
  status.deadlineMs = status.answer->originServerTs() + kChifoumiRevealLimitMs;
  std::vector<Event> related;
  for (const Event* e : timeline.related(challenge.eventId, "m.reference"))
    if (e->originServerTs() <= status.deadlineMs) related.push_back(*e);
  if (auto reveal = revealOf(challenge, related)) {
    status.duel = duelOf(challenge, *ChifoumiPlay::fromEvent(*status.answer), *ChifoumiReveal::fromEvent(*reveal));
    if (status.duel) {
      status.stage = DuelStage::decided;
      return status;
    }
  }
  // Reached only when no valid reveal came in time, so a decided duel stays decided however late
  // nowMs is.
  status.stage = nowMs > status.deadlineMs ? DuelStage::expired : DuelStage::waitingReveal;
  return status;
}

// Works back from the play to its challenge, then to the reveal. `client` and `timeline` are used
// after an await and must live until the task ends. Failed fetches answer none, while cancellation
// is passed on to the awaiting code.
kit::Task<std::optional<ChifoumiDuel>> verifiedDuel(matrix::Client& client, Event playEvent,
                                                    const matrix::Timeline* timeline) {
  auto play = ChifoumiPlay::fromEvent(playEvent);
  if (!play) co_return std::nullopt;
  std::optional<Event> challengeEvent;
  try {
    challengeEvent = co_await ops::eventById(client, playEvent.roomId(), play->challengeEventId);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
  if (!challengeEvent) co_return std::nullopt;
  auto challenge = ChifoumiChallenge::fromEvent(*challengeEvent);
  if (!challenge || challenge->opponent != playEvent.sender()) co_return std::nullopt;

  std::vector<Event> related;
  if (timeline) {
    // Only the first answer counts.
    if (auto answer = answerOf(*challenge, *timeline); answer && answer->eventId() != playEvent.eventId())
      co_return std::nullopt;
    for (const Event* e : timeline->related(challenge->eventId, "m.reference")) related.push_back(*e);
  } else {
    try {
      auto page = co_await ops::relationsPage(client, playEvent.roomId(), challenge->eventId);
      related = std::move(page.events);
    } catch (const kit::Cancelled&) {
      throw;
    } catch (...) {
      co_return std::nullopt;
    }
  }
  auto reveal = revealOf(*challenge, related);
  if (!reveal) co_return std::nullopt;
  co_return duelOf(*challenge, *play, *ChifoumiReveal::fromEvent(*reveal));
}

std::optional<std::string> rematchTarget(const Event& event) {
  if (event.type() != kChifoumiRematchType) return std::nullopt;
  return textAt(event.content(), "challenge_event_id");
}

// For other event types rematchTarget is empty and equals no challenge id. Either player of the
// duel may ask.
bool isRematchRequest(const Event& event, const ChifoumiChallenge& challenge) {
  return rematchTarget(event) == challenge.eventId && challenge.involves(event.sender());
}

// --- Seals kept on this device ----------------------------------------------------------------

ChifoumiSeals& ChifoumiSeals::instance() {
  return kit::serviceOr<ChifoumiSeals>([]() -> ChifoumiSeals& {
    static ChifoumiSeals seals(GamePrefs::sealed());
    return seals;
  });
}

// The operations below await this before using _map. Parsing is told not to throw, so text that is
// not a JSON object leaves the map empty, and dropping entries that are not objects lets find
// treat each one as an object.
kit::Task<void> ChifoumiSeals::load() {
  if (_loaded) co_return;
  std::optional<std::string> text;
  try {
    text = co_await _prefs.read(kSealsPref);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
  }
  // Going on would replace the map and lose entries added while this read was suspended.
  if (_loaded) co_return;  // another call loaded first
  _map = nlohmann::ordered_json::object();
  if (text) {
    auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (parsed.is_object())
      for (auto it = parsed.begin(); it != parsed.end(); ++it)
        if (it.value().is_object()) _map[it.key()] = it.value();
  }
  _loaded = true;
}

kit::Task<void> ChifoumiSeals::save() { co_await _prefs.write(kSealsPref, _map.dump()); }

kit::Task<void> ChifoumiSeals::remember(std::string id, HandSeal seal) {
  co_await load();
  // ordered_json keeps insertion order, and assigning to an existing key would leave it in place.
  // Erasing first moves the id to the end, so trimming from the front drops the oldest: a 201st
  // entry pushes out the first.
  _map.erase(id);
  _map[id] = {{"hand", handName(seal.hand)}, {"key", seal.key}};
  while (_map.size() > kMaxSeals) _map.erase(_map.begin());
  co_await save();
}

// The stored hand and key must open the challenge's own `sealed`; an entry that does not counts as
// absent.
kit::Task<std::optional<HandSeal>> ChifoumiSeals::find(std::string id, std::string sealed) {
  co_await load();
  auto it = _map.find(id);
  if (it == _map.end()) co_return std::nullopt;
  auto handIt = it->find("hand");
  auto keyIt = it->find("key");
  if (handIt == it->end() || keyIt == it->end() || !keyIt->is_string() || !handIt->is_string()) co_return std::nullopt;
  auto hand = handFromJson(*handIt);
  std::string key = keyIt->get<std::string>();
  if (!hand || !sealOpens(sealed, *hand, key)) co_return std::nullopt;
  co_return HandSeal{*hand, key, sealed};
}

kit::Task<void> ChifoumiSeals::forget(std::string id) {
  co_await load();
  // erase answers how many entries went, so an unknown id causes no write.
  if (_map.erase(id)) co_await save();
}

// --- Revealing this device's challenges -------------------------------------------------------

namespace {

// The coroutine holds its own share of `alive`, readable even after the ChifoumiAutoReveal is
// gone. `seals` and `revealing` are references, so the flag is read after each await before they
// are touched, and a false flag ends the task without clearing `revealing`.
kit::Task<void> revealFor(std::shared_ptr<bool> alive, matrix::Client& client, ChifoumiSeals& seals,
                          std::set<std::string>& revealing, Event event) {
  auto play = ChifoumiPlay::fromEvent(event);
  // What the play says of its launcher is only a hint to skip other people's duels; the
  // challenge itself decides below.
  if (!play || event.isLocalEcho() || play->launcher != client.userId()) co_return;
  // One task per challenge at a time: a second play arriving while this one is suspended leaves at
  // once. The id is released at the end, also after a logged failure, so a later play can try
  // again.
  if (!revealing.insert(play->challengeEventId).second) co_return;
  const std::string challengeId = play->challengeEventId;
  const std::string roomId = event.roomId();
  try {
    auto challengeEvent = co_await ops::eventById(client, roomId, challengeId);
    if (!*alive) co_return;
    auto challenge = challengeEvent ? ChifoumiChallenge::fromEvent(*challengeEvent) : std::nullopt;
    // Looked up after the await and last used before the next one, so the pointer never crosses a
    // suspension.
    const matrix::Room* room = client.room(roomId);
    if (challenge && room && challenge->launcher == client.userId() && challenge->opponent == event.sender()) {
      auto answer = answerOf(*challenge, room->timeline());
      std::vector<Event> related;
      for (const Event* e : room->timeline().related(challengeId, "m.reference")) related.push_back(*e);
      // The timeline may not show an answer yet; this play then counts as the first.
      const bool firstAnswer = !answer || answer->eventId() == event.eventId();
      // Past the limit the duel is expired everywhere: a reveal would no longer count.
      const bool inTime = kit::Clock::current().wallNowMs() <= event.originServerTs() + kChifoumiRevealLimitMs;
      if (firstAnswer && inTime && !revealOf(*challenge, related)) {
        auto seal = co_await seals.find(challengeId, challenge->sealed);
        if (!*alive) co_return;
        // Without a stored key that opens this challenge there is nothing to reveal, and the task
        // ends quietly.
        if (seal) {
          auto duel = co_await sendReveal(client, roomId, *challenge, *play, *seal);
          if (!*alive) co_return;
          // The key is dropped only once the reveal was sent; an empty result keeps it for another
          // try.
          if (duel) co_await seals.forget(challengeId);
          if (!*alive) co_return;
        }
      }
    }
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    matrix::log(matrix::LogLevel::Warning, std::string("chifoumi reveal failed: ") + e.what());
  }
  revealing.erase(challengeId);
}

}  // namespace

// Both references must outlive this object. The callback uses `this`, so the subscription has to
// end before the object does, and its type test avoids starting a task for unrelated live events.
ChifoumiAutoReveal::ChifoumiAutoReveal(matrix::Client& client, ChifoumiSeals& seals) : _client(client), _seals(seals) {
  _live = ops::liveEvents(client, [this](const Event& e) {
    if (messageType(e) == kChifoumiPlayType) kit::spawn(onEvent(e), "chifoumi reveal");
  });
}

ChifoumiAutoReveal::~ChifoumiAutoReveal() { stop(); }

// Ends the subscription, then lowers the flag so that suspended tasks quit when they resume. A
// second call changes nothing, which lets the destructor follow an explicit stop.
void ChifoumiAutoReveal::stop() {
  _live.reset();
  *_alive = false;
}

// An ordinary function that returns a coroutine, so no suspended frame holds `this`. Once stopped
// it still owes the caller a task, hence the empty one.
kit::Task<void> ChifoumiAutoReveal::onEvent(Event event) {
  if (!*_alive) return []() -> kit::Task<void> { co_return; }();
  return revealFor(_alive, _client, _seals, _revealing, std::move(event));
}

// --- Sending ----------------------------------------------------------------------------------

std::string chifoumiChallengeBody(const std::string& launcherName, const std::string& opponentName) {
  return tr("✊ {v0} défie {v1} au chifoumi pierre, plume, ciseaux ! (Pour jouer, ouvre Brelo)",
            {{"v0", launcherName}, {"v1", opponentName}});
}

namespace {
// g_ascii_tolower changes only A to Z and leaves other bytes alone, so UTF-8 sequences stay whole.
std::string lower(std::string text) {
  // The labels are plain letters in both languages.
  for (char& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}
}  // namespace

// The winner is a user id, mapped back here to one of the two display names; a tie has none and
// takes its own verdict.
std::string chifoumiDuelBody(const ChifoumiDuel& duel, const std::string& launcherName, const std::string& opponentName) {
  auto winner = duel.winner();
  std::string verdict = !winner ? tr("égalité !")
                                : tr("{v0} gagne !", {{"v0", *winner == duel.launcher ? launcherName : opponentName}});
  return tr("✊ Chifoumi : {v0} ({v1}) contre {v2} ({v3}), {verdict}",
            {{"v0", launcherName},
             {"v1", lower(handLabel(duel.launcherHand))},
             {"v2", opponentName},
             {"v3", lower(handLabel(duel.opponentHand))},
             {"verdict", verdict}});
}

kit::Task<std::optional<std::string>> sendChallenge(matrix::Client& client, std::string roomId, std::string opponent,
                                                    Hand hand, std::optional<std::string> rematchOf,
                                                    ChifoumiSeals* seals) {
  if (!seals) seals = &ChifoumiSeals::instance();
  HandSeal seal = sealHand(hand);
  json b = {{"opponent", opponent}, {"sealed", seal.sealed}};
  if (rematchOf) b["rematch_of"] = *rematchOf;
  json content = {{"msgtype", kChifoumiType},
                  {"body", chifoumiChallengeBody(ops::userName(client, roomId, client.userId()),
                                                 ops::userName(client, roomId, opponent))},
                  {kChifoumiType, std::move(b)}};
  // The key is kept before anything leaves, so the reveal is possible whatever happens next.
  std::string txn = client.newTransactionId();
  // A throw here leaves the function before the challenge is sent.
  co_await seals->remember(txn, seal);
  auto id = co_await ops::sendMessage(client, roomId, std::move(content), txn);
  // revealFor looks seals up by event id, known only now. When the send gives no id, the entry
  // under the transaction id is what remains.
  if (id) co_await seals->remember(*id, seal);
  co_return id;
}

// The hand travels in the open because the launcher's is already bound by the seal and cannot be
// changed in response.
kit::Task<std::optional<std::string>> playChallenge(matrix::Client& client, std::string roomId,
                                                    ChifoumiChallenge challenge, Hand hand) {
  json content = {{"msgtype", kChifoumiPlayType},
                  {"body", tr("✊ Chifoumi joué")},
                  {kChifoumiType, {{"challenge_event_id", challenge.eventId},
                                   {"launcher", challenge.launcher},
                                   {"hand", handName(hand)}}}};
  co_return co_await ops::sendMessage(client, std::move(roomId), std::move(content));
}

// Runs the same duelOf as the readers before sending, so a reveal they would reject is never
// published. A mismatch throws, while an empty result means the send gave no event id.
kit::Task<std::optional<ChifoumiDuel>> sendReveal(matrix::Client& client, std::string roomId, ChifoumiChallenge challenge,
                                   ChifoumiPlay answer, HandSeal seal) {
  // The event id is not known before the send, and duelOf does not read it.
  ChifoumiReveal reveal{"", challenge.eventId, client.userId(), seal.hand, seal.key};
  auto duel = duelOf(challenge, answer, reveal);
  if (!duel) throw std::invalid_argument("this seal does not open the challenge, or the play does not answer it");
  json content = {{"m.relates_to", reference(challenge.eventId)},
                  {"challenge_event_id", challenge.eventId},
                  {"hand", handName(seal.hand)},
                  {"key", seal.key},
                  {"body", chifoumiDuelBody(*duel, ops::userName(client, roomId, duel->launcher),
                                            ops::userName(client, roomId, duel->opponent))}};
  auto sent = co_await ops::sendEvent(client, std::move(roomId), std::move(content), kChifoumiRevealType);
  if (!sent) co_return std::nullopt;
  co_return duel;
}

// The event only asks: it carries no hand or seal, and isRematchRequest checks on reading that its
// sender took part in the duel.
kit::Task<std::optional<std::string>> sendRematch(matrix::Client& client, std::string roomId,
                                                  std::string challengeEventId) {
  json content = {{"m.relates_to", reference(challengeEventId)},
                  {"challenge_event_id", challengeEventId},
                  {"body", tr("✊ Revanche !")}};
  co_return co_await ops::sendEvent(client, std::move(roomId), std::move(content), kChifoumiRematchType);
}

}  // namespace brelo::games
