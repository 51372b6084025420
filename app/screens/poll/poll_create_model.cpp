/*
 * Holds what the member types and switches in the poll form, and turns it into a poll to post.
 * Each accepted edit notifies listeners, while adding or removing an answer is ignored during a
 * send. Sending builds the poll from the fields, checks it, then awaits the posting function given
 * at construction; a refusal or failure ends up in the error text with the form's contents kept.
 */
#include "screens/poll/poll_create_model.h"

#include <glib.h>

#include "l10n/tr.h"
#include "services/tools/tool_events.h"
#include "services/tools/tool_room_ops.h"

namespace brelo::poll {

std::string PollCreateModel::hint(std::size_t index) { return tr("Réponse {v0}", {{"v0", std::to_string(index + 1)}}); }

std::string PollCreateModel::addLabel() const {
  return tr("Ajouter une réponse ({length}/{_maxOptions})",
            {{"length", std::to_string(_answers.size())}, {"_maxOptions", std::to_string(kPollMaxOptions)}});
}

std::string PollCreateModel::allowChangeSubtitle() const {
  return _allowChange ? tr("Chacun peut revenir sur son choix") : tr("Le premier vote est définitif");
}

void PollCreateModel::setQuestion(std::string text) {
  _question = tools::validText(std::move(text));
  changed();
}

void PollCreateModel::setAnswer(std::size_t index, std::string text) {
  if (index >= _answers.size()) return;
  _answers[index] = tools::validText(std::move(text));
  changed();
}

void PollCreateModel::addAnswer() {
  if (!canAdd() || _sending) return;
  _answers.emplace_back();
  changed();
}

void PollCreateModel::removeAnswer(std::size_t index) {
  if (!canRemove() || index >= _answers.size() || _sending) return;
  _answers.erase(_answers.begin() + static_cast<std::ptrdiff_t>(index));
  changed();
}

void PollCreateModel::setAnonymous(bool on) {
  _anonymous = on;
  changed();
}
void PollCreateModel::setHideResults(bool on) {
  _hideResults = on;
  changed();
}
void PollCreateModel::setAllowChange(bool on) {
  _allowChange = on;
  changed();
}
void PollCreateModel::setMultiple(bool on) {
  // Turning this off leaves `_points` as it was; `build` ignores it until multiple is on again.
  _multiple = on;
  changed();
}
void PollCreateModel::setPoints(bool on) {
  _points = on;
  changed();
}
void PollCreateModel::setPicture(std::optional<PollPicture> picture) {
  _picture = std::move(picture);
  changed();
}

tools::Poll PollCreateModel::build() const {
  tools::Poll poll;
  poll.question = tools::trimWhite(_question);
  for (const auto& a : _answers) {
    std::string text = tools::trimWhite(a);
    if (text.empty()) continue;
    // The id is the count of answers kept so far, so blanks leave no gap: "Oui", "", "Non" become
    // ids "0" and "1".
    poll.options.push_back({std::to_string(poll.options.size()), std::move(text)});
  }
  poll.anonymous = _anonymous;
  poll.hideResults = _hideResults;
  poll.multiple = _multiple;
  poll.points = _multiple && _points;
  poll.allowChange = _allowChange;
  return poll;
}

kit::Task<bool> PollCreateModel::send() {
  if (_sending) co_return false;
  tools::Poll poll = build();
  std::optional<std::string> refused;
  if (poll.question.empty()) {
    refused = tr("Pose ta question.");
  } else if (poll.options.size() < 2) {
    refused = tr("Il faut au moins deux réponses.");
  } else {
    // Compares each pair once, after trimming, so "Oui" and "Oui " are refused as identical. The
    // `!refused` tests end both loops at the first match.
    for (std::size_t i = 0; i < poll.options.size() && !refused; ++i)
      for (std::size_t j = i + 1; j < poll.options.size() && !refused; ++j)
        if (poll.options[i].text == poll.options[j].text) refused = tr("Deux réponses sont identiques.");
  }
  if (refused) {
    _error = std::move(refused);
    changed();
    co_return false;
  }
  // Set before the await, so a second call made meanwhile returns false at the top.
  _sending = true;
  _error.reset();
  changed();
  auto sent = co_await kit::attempt(_send(std::move(poll), _picture));
  // `_sending` stays true after success, which keeps this form from posting the same poll twice.
  if (sent) co_return true;
  _sending = false;
  _error = tr("Le sondage n’a pas pu être envoyé : {e}", {{"e", tools::failureText(sent.failure())}});
  changed();
  co_return false;
}

}  // namespace brelo::poll
