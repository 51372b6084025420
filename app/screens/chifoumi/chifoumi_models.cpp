/*
 * Decides what the picker, the reveal and the two timeline cards show, as plain values that a view
 * copies into widgets. PickerModel and RevealModel keep state and notify their listeners after a
 * change, while the card functions compute a fresh state from the event, the timeline and the
 * given time. A picker must finish countdown() before pick() does anything; a reveal needs a duel
 * from update(), then setRevealed(), before askRematch() has an effect. screen() derives the view
 * to show from the rematch fields alone.
 */
#include "screens/chifoumi/chifoumi_models.h"

#include <algorithm>

#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/timeline.h"
#include "screens/wheel/wheel_create_model.h"

namespace brelo::chifoumi {

using games::DuelStage;
using games::Hand;

using namespace std::chrono_literals;

// --- The picker -------------------------------------------------------------------------------

double handButtonSize(double windowWidth) { return std::min((windowWidth - 72) / 3, 110.0); }

std::string countdownText(int step) {
  switch (step) {
    case 0: return games::handLabel(Hand::pierre) + "…";
    case 1: return games::handLabel(Hand::plume) + "…";
    case 2: return games::handLabel(Hand::ciseaux) + " !";
    default: return {};
  }
}

std::string PickerModel::line() const { return _busy ? tr("Envoi…") : tr("Choisis ton coup"); }

kit::Task<void> PickerModel::countdown(std::function<void()> tick) {
  // (The sound effects' preparation belongs to the sound service, which is not there yet.)
  for (int step = 0; step <= 3; ++step) {
    // The wait comes first: step 0 shows at 520 ms, step 2 at 1560 ms, and step 3 opens canPick()
    // at 2080 ms.
    co_await kit::sleepFor(520ms);
    _step = step;
    notifyListeners();
    if (step < 3 && tick) tick();
  }
}

kit::Task<void> PickerModel::pick(Hand hand) {
  if (!canPick()) co_return;
  // Set before the first suspension, so a second pick started while _onPick runs stops at
  // canPick().
  _busy = true;
  _error.reset();
  notifyListeners();
  std::exception_ptr failure;
  try {
    co_await _onPick(hand);
  } catch (const kit::Cancelled&) {
    // A cancellation is no failure to show: it goes on to whoever runs the task, and _busy stays
    // set.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  fail(tr("Ton coup n’a pas pu être envoyé : {e}", {{"e", wheel::failureText(failure)}}));
}

// May also be called while pick() still awaits _onPick: pick() then ends without a failure and
// leaves the state set here. _step is untouched, so the hands can be picked again with no new
// countdown.
void PickerModel::fail(std::string error) {
  _busy = false;
  _error = std::move(error);
  notifyListeners();
}

// --- The reveal -------------------------------------------------------------------------------

Verdict verdictFor(const games::ChifoumiDuel& duel, const std::string& me, const NameOf& name) {
  auto winner = duel.winner();
  // No winner means equal hands, so the launcher's hand speaks for both.
  if (!winner)
    return {tr("Égalité ! 🤝"), tr("Les deux ont joué {withArticle}", {{"withArticle", games::handWithArticle(duel.launcherHand)}})};
  Verdict v;
  v.line = games::handHow(duel.winningHand());
  const bool player = me == duel.launcher || me == duel.opponent;
  if (player) v.headline = *winner == me ? tr("Tu gagnes ! 🎉") : tr("Perdu… 🪶");
  else v.headline = tr("{v0} gagne ! 🎉", {{"v0", name(*winner)}});
  return v;
}

// False on a draw and for a spectator. With launcher A beating B, it is true for B only.
bool lostBy(const games::ChifoumiDuel& duel, const std::string& me) {
  auto winner = duel.winner();
  return winner && *winner != me && (me == duel.launcher || me == duel.opponent);
}

RevealModel::RevealModel(games::ChifoumiChallenge challenge, std::string me)
    : _challenge(std::move(challenge)), _me(std::move(me)) {}

// The order is the priority. If both players ask and the other's request arrives first,
// _rematchAsked is true but the sender is the other, so the waiting screen wins over the picker;
// their challenge then turns it into the answer.
RevealModel::Screen RevealModel::screen() const {
  if (_rematchChallenge) return Screen::answerRematch;
  if (_rematchSender && *_rematchSender != _me) return Screen::waitingRematch;
  if (_rematchAsked) return Screen::rematchPicker;
  return Screen::duel;
}

void RevealModel::update(const games::DuelStatus& status) {
  const bool hadDuel = _duel.has_value();
  const bool wasExpired = _expired;
  // The first decided duel is kept: later statuses neither replace nor clear it.
  if (status.stage == DuelStage::decided && status.duel && !_duel) _duel = status.duel;
  // Recomputed at each status, and false once a duel is known.
  _expired = !_duel && status.stage == DuelStage::expired;
  if (hadDuel != _duel.has_value() || wasExpired != _expired) notifyListeners();
}

void RevealModel::setRevealed() {
  if (_revealed || !_duel) return;
  _revealed = true;
  notifyListeners();
}

void RevealModel::askRematch() {
  if (!showRematchButton() || _rematchAsked) return;
  _rematchAsked = true;
  notifyListeners();
}

void RevealModel::rematchFailed() {
  if (!_rematchAsked) return;
  _rematchAsked = false;
  notifyListeners();
}

void RevealModel::onEvent(const matrix::Event& event) {
  if (games::isRematchRequest(event, _challenge)) {
    // This user's own request passes here too: the first one to arrive names the winner, and later
    // ones are ignored.
    if (!_rematchSender) {
      _rematchSender = event.sender();
      notifyListeners();
    }
    return;
  }
  auto challenge = games::ChifoumiChallenge::fromEvent(event);
  // Accepted only if it names this duel and goes from the other player to this user; the first
  // match is kept, whether or not a request was seen before.
  if (challenge && challenge->rematchOf == _challenge.eventId && challenge->opponent == _me &&
      challenge->launcher == other() && !_rematchChallenge) {
    _rematchChallenge = *challenge;
    notifyListeners();
  }
}

// --- The cards --------------------------------------------------------------------------------

ChallengeCardState challengeCardState(const matrix::Event& event, const games::ChifoumiChallenge& challenge,
                                      const matrix::Timeline* timeline, const std::string& me, const NameOf& name,
                                      std::int64_t nowMs) {
  ChallengeCardState s;
  // Without a timeline the defaults stand: open and unanswered, so the opponent can still be
  // offered the play button.
  if (timeline) {
    auto status = games::duelStatus(challenge, *timeline, nowMs);
    s.stage = status.stage;
    s.answered = status.answer.has_value();
  }
  const bool iLaunched = challenge.launcher == me;
  const std::string launcher = iLaunched ? tr("Tu") : name(challenge.launcher);
  const std::string opponent = challenge.opponent == me ? std::string("toi") : name(challenge.opponent);
  if (s.answered) {
    s.sentence = tr("{launcher} {v0} défié {opponent}. Duel joué !",
                    {{"launcher", launcher}, {"v0", iLaunched ? "as" : "a"}, {"opponent", opponent}});
    if (s.stage == DuelStage::expired)
      s.expiredLine = iLaunched ? tr("Duel expiré : ton coup n’a jamais été dévoilé.")
                                : tr("Duel expiré : {v0} n’a jamais dévoilé son coup.", {{"v0", name(challenge.launcher)}});
  } else if (challenge.opponent == me) {
    s.sentence = tr("{launcher} te défie au chifoumi !", {{"launcher", name(challenge.launcher)}});
  } else if (iLaunched) {
    s.sentence = tr("Tu as défié {opponent}. Son coup se fait attendre…", {{"opponent", opponent}});
  } else {
    s.sentence = tr("{launcher} défie {opponent}. En attente de son coup…", {{"launcher", launcher}, {"opponent", opponent}});
  }
  const auto status = event.status();
  s.showPlay = !s.answered && challenge.opponent == me &&
               (status == matrix::SendStatus::Sent || status == matrix::SendStatus::Synced);
  return s;
}

DuelCardState duelCardState(const matrix::Event& playEvent, const std::optional<matrix::Event>& challengeEvent,
                            const matrix::Timeline* timeline, const std::string& me, const NameOf& name,
                            const std::function<bool(const std::string&)>& isSeen, std::int64_t nowMs) {
  DuelCardState s;
  auto play = games::ChifoumiPlay::fromEvent(playEvent);
  if (!play) return s;
  // Filled before the checks below, so a play that fails them still has a hand, a title and a link
  // under the hidden form.
  s.opponentHand = play->hand;
  s.title = tr("{v0} a joué ! 🎯", {{"v0", name(play->opponent)}});
  s.link = tr("▶ Découvrir le chifoumi");
  if (challengeEvent) s.challenge = games::ChifoumiChallenge::fromEvent(*challengeEvent);
  // Only the challenge's own opponent answers it, and only the first answer counts.
  if (!s.challenge || s.challenge->opponent != play->opponent || s.challenge->eventId != play->challengeEventId ||
      !timeline)
    return s;
  auto status = games::duelStatus(*s.challenge, *timeline, nowMs);
  // A second answer to the same challenge has another event id than the one counted, and stays
  // hidden.
  if (!status.answer || status.answer->eventId() != playEvent.eventId()) return s;
  switch (status.stage) {
    case DuelStage::open:
      return s;
    case DuelStage::waitingReveal:
      s.form = DuelCardState::Form::waiting;
      s.subtitle = s.challenge->launcher == me
                       ? tr("Ton coup scellé se dévoile…")
                       : tr("Le coup scellé de {v0} se dévoile…", {{"v0", name(s.challenge->launcher)}});
      return s;
    case DuelStage::expired:
      s.form = DuelCardState::Form::expired;
      s.title = tr("Duel expiré");
      s.subtitle = s.challenge->launcher == me
                       ? tr("Duel expiré : ton coup n’a jamais été dévoilé.")
                       : tr("Duel expiré : {v0} n’a jamais dévoilé son coup.", {{"v0", name(s.challenge->launcher)}});
      s.link.clear();
      return s;
    case DuelStage::decided:
      break;
  }
  // Set before the return below: a hidden card can carry the duel, so read form first.
  s.duel = status.duel;
  // Only the launcher's card waits; an empty isSeen counts as not seen.
  if (s.duel->launcher == me && !(isSeen && isSeen(playEvent.eventId()))) return s;  // hidden until watched
  s.form = DuelCardState::Form::open;
  s.subtitle = name(s.duel->launcher) + " contre " + name(s.duel->opponent);
  auto winner = s.duel->winner();
  if (!winner) s.verdict = tr("Égalité !");
  else if (*winner == me) s.verdict = tr("Tu gagnes ! 🎉");
  else s.verdict = tr("{v0} gagne !", {{"v0", name(*winner)}});
  s.link = tr("▶ Revoir le duel");
  return s;
}

}  // namespace brelo::chifoumi
