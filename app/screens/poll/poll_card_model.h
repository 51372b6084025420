#pragma once
// What the poll card shows and the member's own ballot being composed, without widgets: the
// header, the rule tags, one row per answer (its mark, result, bar, voters and points slider),
// the points left, the hidden-results note, the count of voters and which buttons show. The
// tally comes from the conversation's open timeline on every build; the working ballot,
// "changing" and "busy" live with the card.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/notifier.h"
#include "kit/task_scope.h"
#include "services/tools/tool_room_ops.h"
#include "services/tools/poll_service.h"

namespace brelo::poll {

struct PollRowLook {
  std::string id;
  std::string text;
  enum class Mark { none, box, boxTicked, radio, radioTicked, counted } mark = Mark::none;
  bool winner = false;
  std::optional<std::string> result;  // "42 %" or "60 pts", when results show
  std::optional<double> bar;          // the share, when results show
  std::optional<std::string> names;   // the voters, when results show and the poll names them
  std::optional<int> slider;          // the working points, while voting in a points poll
  bool tappable = false;              // a tap toggles the answer
};

struct PollCardLook {
  std::string header;    // "📊 Sondage" / "📊 Sondage clos"
  std::string question;
  std::string tags;      // "anonyme · choix multiples", may be empty
  std::vector<PollRowLook> rows;
  std::optional<std::string> pointsLine;  // while voting in a points poll
  bool pointsLineError = false;           // points are left to share out
  bool hiddenNote = false;                // "Les résultats s’afficheront après ton vote."
  std::string voters;                     // "Aucun vote pour l’instant", "1 votant", "3 votants"
  std::optional<std::string> voteLabel;   // "Voter" / "Changer mon vote", while voting
  bool voteEnabled = false;
  bool cancel = false;                    // "Annuler", while changing
  bool change = false;                    // "Changer mon vote", after voting
  bool changeEnabled = false;
  bool close = false;                     // "Clore", for the creator
  bool closeEnabled = false;
  bool closed = false;
};

// A member's display name in the room.
using NameOf = std::function<std::string(const std::string& userId)>;

// "Anne, Bob" up to four names; "Anne, Bob, Céline, Dan et 3 autres" beyond.
std::string voterNames(const std::vector<std::string>& names);
// The share as a whole percentage, halves away from zero: "67 %".
std::string percentText(double share);

class PollCardModel : public kit::ChangeNotifier {
 public:
  PollCardModel(tools::Poll poll, std::string creator, std::string me)
      : _poll(std::move(poll)), _creator(std::move(creator)), _me(std::move(me)) {}

  const tools::Poll& poll() const { return _poll; }
  const tools::Ballot& working() const { return _working; }
  bool changing() const { return _changing; }
  bool busy() const { return _busy; }

  PollCardLook look(const tools::PollTally& tally, const NameOf& name) const;

  // A tap on an answer: in a multiple-choice poll the answer goes in or out of the working
  // ballot; in a single-choice poll it becomes the ballot's only answer.
  void toggle(const std::string& optionId);
  // A slider moved: the value is kept within what the other answers leave of the 100 points.
  void setPoints(const std::string& optionId, int value);
  // "Changer mon vote": the working ballot starts from the counted one.
  void startChange(const tools::PollTally& tally);
  void cancelChange();
  // A vote or the closing is being sent; `finished(true)` ends changing.
  void setBusy();
  void finished(bool succeeded);
  // The sum of the working ballot's values.
  std::int64_t used() const;

  // Sends a vote or the closing: busy while it runs; it runs on whatever happens to the card that
  // started it (the model outlives a card made again). A failure is kept for the card to show.
  void run(tools::SendResult action, std::string failureLabel);
  // The last failure not shown yet (its label and the error's text), taken.
  std::optional<std::pair<std::string, std::string>> takeFailure();

 private:
  void changed() { notifyListeners(); }

  tools::Poll _poll;
  std::string _creator;
  std::string _me;
  tools::Ballot _working;
  bool _changing = false;
  bool _busy = false;
  std::optional<std::pair<std::string, std::string>> _failure;
  kit::TaskScope _tasks;  // last: ends before the members its steps use
};

}  // namespace brelo::poll
