#pragma once
// The poll's card inside its bubble: the question, one row per answer with its mark, result,
// bar, voters and (in a points poll) slider, the rules, the count of voters and the buttons to
// vote, change one's vote and close the poll. The tally is rebuilt from the room's timeline
// whenever an event relating to the poll arrives or the timeline changes, once per turn of the
// main loop; what the member is composing lives in the card's `PollCardModel`.

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/task_scope.h"
#include "matrix/event.h"
#include "matrix/stream.h"
#include "screens/poll/poll_card_model.h"
#include "services/tools/tool_room_ops.h"

namespace brelo::matrix {
class Client;
}

namespace brelo::poll {

class PollCard : public Gtk::Box {
 public:
  PollCard(matrix::Client& client, matrix::Event event, tools::Poll poll);
  ~PollCard() override;

  PollCardModel& model() { return *_model; }
  const PollCardLook& look() const { return _look; }
  // For tests: what is on screen.
  const std::vector<Gtk::Widget*>& rows() const { return _rows; }       // tap targets, in order
  const std::vector<Gtk::Scale*>& sliders() const { return _sliders; }  // points polls only
  Gtk::Button* voteButton() const { return _vote; }
  Gtk::Button* cancelButton() const { return _cancel; }
  Gtk::Button* changeButton() const { return _change; }
  Gtk::Button* closeButton() const { return _close; }
  int builds() const { return _builds; }
  // The tally as the card last read it.
  const tools::PollTally& tally() const { return _tally; }

 private:
  void refresh();
  void schedule();
  void build();
  void apply();
  kit::Task<void> confirmClose();
  void showFailure();

  matrix::Client& _client;
  matrix::Event _event;
  // Shared with the cards of the same poll: the conversation makes a bubble again whenever
  // something it shows changes, and what the member is composing must survive that.
  std::shared_ptr<PollCardModel> _model;
  tools::PollTally _tally;
  PollCardLook _look;
  std::string _builtShape;
  int _builds = 0;
  // Widgets of the current build.
  Gtk::Label* _header = nullptr;
  std::vector<Gtk::Widget*> _rows;
  std::vector<Gtk::Label*> _rowTexts;
  std::vector<Gtk::Label*> _rowResults;
  std::vector<Gtk::Image*> _rowMarks;
  std::vector<Gtk::DrawingArea*> _rowBars;
  std::vector<Gtk::Label*> _rowNames;
  std::vector<Gtk::Scale*> _sliders;
  std::vector<Gtk::Label*> _sliderValues;
  Gtk::Label* _points = nullptr;
  Gtk::Label* _voters = nullptr;
  Gtk::Button* _vote = nullptr;
  Gtk::Button* _cancel = nullptr;
  Gtk::Button* _change = nullptr;
  Gtk::Button* _close = nullptr;
  bool _applying = false;
  sigc::connection _pending;
  kit::ListenerHandle _listen;
  matrix::Subscription _added;
  matrix::Subscription _changed;
  kit::TaskScope _scope;  // last: ends before the members its steps use
};

}  // namespace brelo::poll
