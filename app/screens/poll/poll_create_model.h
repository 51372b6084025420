#pragma once
// The state of the poll creation form, without widgets: the question, an optional picture, two
// to twenty answers, the five voting switches, and the send.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/alive.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "services/tools/poll_service.h"

namespace brelo::poll {

inline constexpr std::size_t kPollMaxOptions = 20;

struct PollPicture {
  std::string bytes;
  std::string fileName;  // the part of the path after the last "/"
};

class PollCreateModel : public kit::ChangeNotifier, public kit::Owner {
 public:
  // Posts the poll (with the picture, when one is chosen); raises the send's failure.
  using Send = std::function<kit::Task<void>(tools::Poll, std::optional<PollPicture>)>;
  explicit PollCreateModel(Send send) : _send(std::move(send)) {}

  const std::string& question() const { return _question; }
  const std::vector<std::string>& answers() const { return _answers; }
  bool anonymous() const { return _anonymous; }
  bool hideResults() const { return _hideResults; }
  bool allowChange() const { return _allowChange; }
  bool multiple() const { return _multiple; }
  bool points() const { return _points; }
  const std::optional<PollPicture>& picture() const { return _picture; }
  bool sending() const { return _sending; }
  const std::optional<std::string>& error() const { return _error; }

  bool canAdd() const { return _answers.size() < kPollMaxOptions; }
  bool canRemove() const { return _answers.size() >= 3; }
  // "Réponse 3"
  static std::string hint(std::size_t index);
  // "Ajouter une réponse (3/20)"
  std::string addLabel() const;
  std::string allowChangeSubtitle() const;

  void setQuestion(std::string text);
  void setAnswer(std::size_t index, std::string text);
  void addAnswer();
  void removeAnswer(std::size_t index);
  void setAnonymous(bool on);
  void setHideResults(bool on);
  void setAllowChange(bool on);
  void setMultiple(bool on);
  void setPoints(bool on);
  void setPicture(std::optional<PollPicture> picture);

  // The poll the form would send now: the trimmed question, the non-empty trimmed answers with
  // the ids "0", "1"… in order, the switches (points only with multiple).
  tools::Poll build() const;
  // Validates and posts; true when the poll was sent (the page then closes).
  kit::Task<bool> send();

 private:
  void changed() { notifyListeners(); }

  Send _send;
  std::string _question;
  std::vector<std::string> _answers{"", ""};
  bool _anonymous = false;
  bool _hideResults = false;
  bool _allowChange = true;
  bool _multiple = false;
  bool _points = false;
  std::optional<PollPicture> _picture;
  bool _sending = false;
  std::optional<std::string> _error;
};

}  // namespace brelo::poll
