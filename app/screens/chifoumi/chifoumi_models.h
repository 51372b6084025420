#pragma once
// The chifoumi views' states, without widgets: the hand picker's countdown and pick, the reveal
// of a duel (its verdict for this user and the rematch race) and the two timeline cards.
//
// The launcher's hand is sealed by a commitment that only the launcher's device can open, so a
// duel is known once the launcher's reveal is in: until then the reveal waits (and the cards say
// so); past the reveal limit without a reveal the duel is expired, on every client alike.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "matrix/event.h"
#include "services/games/chifoumi_service.h"

namespace brelo::matrix {
class Timeline;
}

namespace brelo::chifoumi {

// The display name of a member of the room, by user id.
using NameOf = std::function<std::string(const std::string& userId)>;

// --- The picker -------------------------------------------------------------------------------

// min((window width − 72) / 3, 110).
double handButtonSize(double windowWidth);
// "Pierre…", "Plume…", "Ciseaux !" for the countdown's steps 0, 1, 2.
std::string countdownText(int step);

class PickerModel : public kit::ChangeNotifier {
 public:
  using OnPick = std::function<kit::Task<void>(games::Hand)>;
  explicit PickerModel(OnPick onPick) : _onPick(std::move(onPick)) {}

  // −1 before the countdown, 0..2 while it shows the hands in turn, 3 once they can be picked.
  int step() const { return _step; }
  bool busy() const { return _busy; }
  const std::optional<std::string>& error() const { return _error; }
  bool canPick() const { return _step >= 3 && !_busy; }
  bool canCancel() const { return !_busy; }
  // "Envoi…" while busy, else "Choisis ton coup" (shown once the hands can be picked).
  std::string line() const;

  // Four steps of 520 ms; `tick` for the first three. Ends with its owner where it waits.
  kit::Task<void> countdown(std::function<void()> tick);
  // Sends the pick; on a failure the error line and the buttons come back. After a success the
  // picker stays busy: its owner closes the show or replaces the picker.
  kit::Task<void> pick(games::Hand hand);
  // Gives the buttons back with an error (a rematch whose request never came back).
  void fail(std::string error);

 private:
  OnPick _onPick;
  int _step = -1;
  bool _busy = false;
  std::optional<std::string> _error;
};

// --- The reveal and the rematch ---------------------------------------------------------------

struct Verdict {
  std::string headline;
  std::string line;
};
// The verdict of a duel as `me` reads it.
Verdict verdictFor(const games::ChifoumiDuel& duel, const std::string& me, const NameOf& name);
// Whether `me` is a player who lost it (no fanfare, no feathers for them).
bool lostBy(const games::ChifoumiDuel& duel, const std::string& me);

// The reveal view's state: the duel (once its reveal is in), whether it has been shown, and the
// rematch race of its two players.
class RevealModel : public kit::ChangeNotifier {
 public:
  enum class Screen { duel, rematchPicker, waitingRematch, answerRematch };
  RevealModel(games::ChifoumiChallenge challenge, std::string me);

  const games::ChifoumiChallenge& challenge() const { return _challenge; }
  const std::string& me() const { return _me; }
  // The other player, as this user sees it.
  const std::string& other() const { return _challenge.launcher == _me ? _challenge.opponent : _challenge.launcher; }
  bool isPlayer() const { return _challenge.involves(_me); }

  const std::optional<games::ChifoumiDuel>& duel() const { return _duel; }
  bool expired() const { return _expired; }
  bool revealed() const { return _revealed; }
  bool rematchAsked() const { return _rematchAsked; }
  const std::optional<std::string>& rematchSender() const { return _rematchSender; }
  const std::optional<games::ChifoumiChallenge>& rematchChallenge() const { return _rematchChallenge; }
  bool showRematchButton() const { return _revealed && _duel && isPlayer(); }
  Screen screen() const;

  // The timeline's view of the duel (reveal in, or expired).
  void update(const games::DuelStatus& status);
  void setRevealed();
  void askRematch();
  void rematchFailed();
  // A timeline event of the room while the view is shown: a rematch request of one of the two
  // players (the first wins the race), or a new challenge to me that is a rematch of this duel.
  void onEvent(const matrix::Event& event);

 private:
  games::ChifoumiChallenge _challenge;
  std::string _me;
  std::optional<games::ChifoumiDuel> _duel;
  bool _expired = false;
  bool _revealed = false;
  bool _rematchAsked = false;
  std::optional<std::string> _rematchSender;
  std::optional<games::ChifoumiChallenge> _rematchChallenge;
};

// --- The timeline cards -----------------------------------------------------------------------

struct ChallengeCardState {
  bool answered = false;
  games::DuelStage stage = games::DuelStage::open;
  std::string sentence;
  std::optional<std::string> expiredLine;
  bool showPlay = false;  // "Jouer", for the opponent of an unanswered challenge that reached the server
};
ChallengeCardState challengeCardState(const matrix::Event& event, const games::ChifoumiChallenge& challenge,
                                      const matrix::Timeline* timeline, const std::string& me, const NameOf& name,
                                      std::int64_t nowMs);

struct DuelCardState {
  enum class Form { hidden, waiting, open, expired } form = Form::hidden;
  std::optional<games::ChifoumiDuel> duel;        // open form
  std::optional<games::ChifoumiChallenge> challenge;
  games::Hand opponentHand = games::Hand::pierre;  // as the play states it
  std::string title;
  std::string subtitle;
  std::string verdict;
  std::string link;
};
// `challengeEvent` is the challenge the play names, when the room has it loaded.
DuelCardState duelCardState(const matrix::Event& play, const std::optional<matrix::Event>& challengeEvent,
                            const matrix::Timeline* timeline, const std::string& me, const NameOf& name,
                            const std::function<bool(const std::string&)>& isSeen, std::int64_t nowMs);

}  // namespace brelo::chifoumi
