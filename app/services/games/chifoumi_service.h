#pragma once
// Chifoumi (pierre, plume, ciseaux): a one-shot duel between two members of a room.
//
// The launcher's hand must stay hidden from the opponent until the opponent has played, so the
// challenge carries a commitment, not the hand: "sealed" is the Base64 of
// SHA-256(domain ‖ key ‖ hand name), where the key is 16 bytes from the secure generator that
// only the launcher's device keeps (`ChifoumiSeals`). Nobody can read the hand from the room;
// once the opponent's play is in, the launcher's client reveals the hand and the key, and every
// client checks them against the commitment. A reveal that does not match is refused.
//
//   challenge  m.room.message, msgtype "fr.levarlette.chifoumi",
//              "fr.levarlette.chifoumi": {"opponent", "sealed", "rematch_of"?}
//   play       m.room.message, msgtype "fr.levarlette.chifoumi.play", by the opponent,
//              "fr.levarlette.chifoumi": {"challenge_event_id", "launcher", "hand"}; no relation
//   reveal     event "fr.levarlette.chifoumi.reveal", by the launcher, m.reference to the
//              challenge, "challenge_event_id", "hand", "key", and the duel's verdict as body
//   rematch    event "fr.levarlette.chifoumi.rematch", m.reference to the challenge,
//              "challenge_event_id", body tr("✊ Revanche !")
//
// Who may act: only the named opponent answers, and only the first play counts (a play after the
// reveal would know the hand); only the launcher reveals, and only a reveal that opens the seal
// counts; only the two players ask for a rematch. Events are ordered by
// origin time, then event id, on every client.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/event.h"
#include "matrix/stream.h"
#include "matrix/timeline.h"
#include "services/games/game_prefs.h"

namespace brelo::games {

inline constexpr const char* kChifoumiType = "fr.levarlette.chifoumi";
inline constexpr const char* kChifoumiPlayType = "fr.levarlette.chifoumi.play";
inline constexpr const char* kChifoumiRevealType = "fr.levarlette.chifoumi.reveal";
inline constexpr const char* kChifoumiRematchType = "fr.levarlette.chifoumi.rematch";

enum class Hand { pierre, plume, ciseaux };

// The member whose name equals the text exactly ("pierre", "plume", "ciseaux"); none otherwise.
std::optional<Hand> handByName(std::string_view name);
// The same for a JSON value: none unless it is such a text.
std::optional<Hand> handFromJson(const nlohmann::json& value);
const char* handName(Hand hand);
// In the current language.
std::string handLabel(Hand hand);
std::string handWithArticle(Hand hand);
std::string handHow(Hand hand);  // said when this hand wins
bool beats(Hand a, Hand b);

// A hand sealed by the launcher: the commitment that travels, and the key that stays here until
// the reveal.
struct HandSeal {
  Hand hand;
  std::string key;     // Base64 of 16 random bytes
  std::string sealed;  // Base64 of the 32-byte commitment
};
// Seals with a fresh key: two seals of one hand never look alike.
HandSeal sealHand(Hand hand);
// True when `key` opens `sealed` to `hand`; false for anything malformed.
bool sealOpens(std::string_view sealed, Hand hand, std::string_view key);

struct ChifoumiChallenge {
  std::string eventId;
  std::string launcher;  // the sender
  std::string opponent;
  std::string sealed;
  std::optional<std::string> rematchOf;

  // Message type "fr.levarlette.chifoumi", an object under it with a text "opponent" and a
  // well-formed "sealed"; "rematch_of" when a text. None otherwise.
  static std::optional<ChifoumiChallenge> fromEvent(const matrix::Event& event);
  bool involves(std::string_view userId) const { return userId == launcher || userId == opponent; }
};

// The opponent's answer as it stands in the room (unchecked against the challenge).
struct ChifoumiPlay {
  std::string eventId;
  std::string challengeEventId;
  std::string launcher;  // as the play states it
  std::string opponent;  // the sender
  Hand hand;
  static std::optional<ChifoumiPlay> fromEvent(const matrix::Event& event);
};

// The launcher's reveal as it stands in the room (unchecked against the seal).
struct ChifoumiReveal {
  std::string eventId;
  std::string challengeEventId;
  std::string sender;
  Hand hand;
  std::string key;
  static std::optional<ChifoumiReveal> fromEvent(const matrix::Event& event);
};

struct ChifoumiDuel {
  std::string challengeEventId;
  std::string launcher;
  std::string opponent;
  Hand launcherHand;
  Hand opponentHand;
  // The winner's user id; none on a tie.
  std::optional<std::string> winner() const;
  // The winner's hand; asked only when there is a winner.
  Hand winningHand() const;
};

// The duel of a challenge, its play and its reveal, when the three belong together: the play is
// the opponent's answer to this challenge, the reveal is the launcher's and opens the seal.
std::optional<ChifoumiDuel> duelOf(const ChifoumiChallenge& challenge, const ChifoumiPlay& play,
                                   const ChifoumiReveal& reveal);

// The play event that answers the challenge among the timeline's events: the first one (origin
// time, then event id) sent by the opponent and naming the challenge. None when there is none.
std::optional<matrix::Event> answerOf(const ChifoumiChallenge& challenge, const matrix::Timeline& timeline);
// The reveal that counts: the first reveal by the launcher that names the challenge and opens its
// seal. None when there is none. Its place relative to the play is not checked: origin times of
// different servers are not comparable that finely, and only the launcher, who would lose by it,
// can reveal early.
std::optional<matrix::Event> revealOf(const ChifoumiChallenge& challenge, const std::vector<matrix::Event>& events);
// The duel as the timeline holds it: the challenge's first answer and the reveal that counts.
std::optional<ChifoumiDuel> duelIn(const ChifoumiChallenge& challenge, const matrix::Timeline& timeline);

// How long the launcher has to reveal once the answer is in (its origin time): past it, a duel
// without a reveal is expired on every client, and a reveal sent later no longer counts. Without
// it, a launcher whose device went away (or who saw that the hand lost) would leave the duel
// undecided for ever.
inline constexpr std::int64_t kChifoumiRevealLimitMs = 24LL * 60 * 60 * 1000;

// Where a challenge stands among the timeline's events at `nowMs` (wall time).
enum class DuelStage {
  open,           // no answer yet
  waitingReveal,  // answered; the launcher's reveal is not in yet, within the limit
  decided,        // answered and revealed in time
  expired,        // answered, and no reveal came within the limit
};
struct DuelStatus {
  DuelStage stage = DuelStage::open;
  std::optional<matrix::Event> answer;  // the play that counts
  std::optional<ChifoumiDuel> duel;     // when decided
  std::int64_t deadlineMs = 0;          // the reveal's limit, when answered
};
DuelStatus duelStatus(const ChifoumiChallenge& challenge, const matrix::Timeline& timeline, std::int64_t nowMs);

// The duel of a play event, checked against its challenge (asked from the client: timeline, else
// server) and the reveal (from `timeline` when given, else the challenge's related events on the
// server). None when anything does not hold or a fetch fails; never raises but for
// cancellation.
kit::Task<std::optional<ChifoumiDuel>> verifiedDuel(matrix::Client& client, matrix::Event play,
                                                    const matrix::Timeline* timeline = nullptr);

// The challenge id a rematch request names, or none.
std::optional<std::string> rematchTarget(const matrix::Event& event);
// The same, only when the request comes from one of the challenge's two players.
bool isRematchRequest(const matrix::Event& event, const ChifoumiChallenge& challenge);

// The seals of the challenges this device launched, kept until the reveal is sent, in the
// preference "chifoumi_seals" (a JSON object id → {"hand", "key"}, oldest first, at most 200).
// Keyed by the transaction id while sending and by the event id once sent.
class ChifoumiSeals {
 public:
  explicit ChifoumiSeals(GamePrefs& prefs) : _prefs(prefs) {}
  static ChifoumiSeals& instance();

  kit::Task<void> remember(std::string id, HandSeal seal);
  // The seal kept under the id, when it is one that opens `sealed`.
  kit::Task<std::optional<HandSeal>> find(std::string id, std::string sealed);
  kit::Task<void> forget(std::string id);

 private:
  kit::Task<void> load();
  kit::Task<void> save();
  GamePrefs& _prefs;
  bool _loaded = false;
  nlohmann::ordered_json _map = nlohmann::ordered_json::object();
};

// Sends the reveal of this device's challenges as soon as their answer reaches the client: for
// every new play event whose challenge was launched by this user and whose seal this device
// keeps, when the play is the challenge's first answer and no reveal of it is known yet. The seal
// is forgotten once the reveal is sent. Runs until stopped or destroyed; failures are logged
// through the client's log and retried at the next play or restart.
class ChifoumiAutoReveal {
 public:
  ChifoumiAutoReveal(matrix::Client& client, ChifoumiSeals& seals);
  ~ChifoumiAutoReveal();
  ChifoumiAutoReveal(const ChifoumiAutoReveal&) = delete;
  ChifoumiAutoReveal& operator=(const ChifoumiAutoReveal&) = delete;
  void stop();
  // Handles one event (what the subscription does for every live event); completes when any
  // reveal it sends has been answered.
  kit::Task<void> onEvent(matrix::Event event);

 private:
  matrix::Client& _client;
  ChifoumiSeals& _seals;
  matrix::Subscription _live;
  std::set<std::string> _revealing;  // challenge ids with a reveal under way
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Bodies, in the current language. `names` give display names by user id.
std::string chifoumiChallengeBody(const std::string& launcherName, const std::string& opponentName);
std::string chifoumiDuelBody(const ChifoumiDuel& duel, const std::string& launcherName, const std::string& opponentName);

// Sends a challenge with the hand sealed; the seal is kept in `seals` under the transaction id,
// then under the event id. The send's result (none when its echo ended in error).
kit::Task<std::optional<std::string>> sendChallenge(matrix::Client& client, std::string roomId, std::string opponent,
                                                    Hand hand, std::optional<std::string> rematchOf = std::nullopt,
                                                    ChifoumiSeals* seals = nullptr);
// The opponent's play.
kit::Task<std::optional<std::string>> playChallenge(matrix::Client& client, std::string roomId,
                                                    ChifoumiChallenge challenge, Hand hand);
// The launcher's reveal, once `answer` is in: checks that the seal opens the challenge (raises
// std::invalid_argument otherwise), sends the reveal with the verdict as body, and answers the
// duel; none when the reveal's echo ended in error (it can be resent).
kit::Task<std::optional<ChifoumiDuel>> sendReveal(matrix::Client& client, std::string roomId, ChifoumiChallenge challenge,
                                   ChifoumiPlay answer, HandSeal seal);
kit::Task<std::optional<std::string>> sendRematch(matrix::Client& client, std::string roomId,
                                                  std::string challengeEventId);

}  // namespace brelo::games
