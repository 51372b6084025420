#pragma once
// The chifoumi moments of the live show, each on the same dark stage: the hand picker (a short
// countdown, then three hand buttons), the answer to a challenge (invitation, picker, then the
// reveal) and the reveal of a duel (both hands hidden, a shake with three ticks, both hands and
// the verdict, the rematch race). The states live in chifoumi_models.h.

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/animation.h"
#include "kit/task_scope.h"
#include "matrix/stream.h"
#include "screens/chifoumi/chifoumi_models.h"

namespace brelo::matrix {
class Client;
}
namespace brelo::wheel {
class FeatherRain;
}

namespace brelo::chifoumi {

// The backdrop of every chifoumi view: the window in black at 85 %, a column with 20 px side
// margins, and an optional layer over it that lets input through. It takes every click.
class Stage : public Gtk::Overlay {
 public:
  Stage();
  Gtk::Box& column() { return _column; }
  // Puts `layer` over the column (input passes through it).
  void setLayer(Gtk::Widget& layer);

 private:
  Gtk::EventBox _surface;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 0};
};

// A hand tile: the art at size − 16 and its label; disabled without an action.
class HandButton : public Gtk::Button {
 public:
  HandButton(games::Hand hand, double size, std::function<void()> onTap);
  games::Hand hand() const { return _hand; }

 private:
  games::Hand _hand;
};

class ChifoumiPicker : public Stage {
 public:
  ChifoumiPicker(std::string title, std::string subtitle, PickerModel::OnPick onPick,
                 std::function<void()> onCancel);
  ~ChifoumiPicker() override;
  PickerModel& model() { return _model; }
  // For tests: the buttons shown (empty during the countdown).
  const std::vector<HandButton*>& handButtons() const { return _buttons; }
  Gtk::Button& cancelButton() { return _cancel; }
  std::string errorText() const { return _error.get_visible() ? std::string(_error.get_text()) : std::string(); }

 private:
  void refresh();
  void layoutArea();

  PickerModel _model;
  std::function<void()> _onCancel;
  Gtk::Label _title, _subtitle, _line, _error;
  Gtk::Box _area{Gtk::ORIENTATION_VERTICAL, 8};
  int _areaStep = -2;
  double _buttonSize = 0;
  std::vector<HandButton*> _buttons;
  Gtk::Button _cancel;
  kit::AnimationController _pop;
  kit::ListenerHandle _listen, _popListen;
  kit::TaskScope _tasks;  // last
};

class ChifoumiRevealView;

// The opponent's answer: the invitation (when `inviting`), the picker, then the reveal.
class ChifoumiAnswer : public Gtk::Box {
 public:
  ChifoumiAnswer(matrix::Client& client, std::string roomId, games::ChifoumiChallenge challenge, bool inviting,
                 std::function<void()> onClose);
  ~ChifoumiAnswer() override;
  bool inviting() const { return _inviting; }
  bool played() const { return _played; }
  ChifoumiPicker* picker() const { return _picker; }
  ChifoumiRevealView* reveal() const { return _reveal; }
  Gtk::Button* playButton() const { return _play; }

 private:
  void present();
  kit::Task<void> play(games::Hand hand);

  matrix::Client& _client;
  std::string _roomId;
  games::ChifoumiChallenge _challenge;
  bool _inviting;
  bool _played = false;
  std::function<void()> _onClose;
  std::unique_ptr<Gtk::Widget> _child;
  ChifoumiPicker* _picker = nullptr;
  ChifoumiRevealView* _reveal = nullptr;
  Gtk::Button* _play = nullptr;
};

// The reveal of a duel: `duel` when it is already verified, else it waits for the launcher's
// reveal in the room's timeline (or the limit, past which it shows the duel expired).
class ChifoumiRevealView : public Gtk::Box {
 public:
  ChifoumiRevealView(matrix::Client& client, std::string roomId, games::ChifoumiChallenge challenge,
                     std::optional<games::ChifoumiDuel> duel, std::function<void()> onClose);
  ~ChifoumiRevealView() override;

  RevealModel& model() { return _model; }
  int ticks() const { return _ticks; }
  bool feathersFalling() const { return _feathers.progress() > 0; }
  bool tada() const { return _tada; }
  // For tests: the buttons and texts of the duel screen.
  Gtk::Button* rematchButton() const { return _rematch; }
  Gtk::Button* closeButton() const { return _close; }
  std::string headline() const { return _headline ? std::string(_headline->get_text()) : std::string(); }
  std::string line() const { return _line ? std::string(_line->get_text()) : std::string(); }
  ChifoumiPicker* picker() const { return _picker; }
  ChifoumiAnswer* answer() const { return _answer; }

 private:
  void rebuild();
  void scheduleRebuild();
  void buildDuel(Stage& stage);
  Gtk::Widget* side(const std::string& userId, std::optional<games::Hand> hand, bool winner);
  void refreshStatus();
  void paintFrame();
  kit::Task<void> sequence();
  kit::Task<void> expiry(std::int64_t deadlineMs);
  kit::Task<void> sendRematchChallenge(games::Hand hand);
  kit::Task<void> askRematch();

  matrix::Client& _client;
  std::string _roomId;
  RevealModel _model;
  std::function<void()> _onClose;
  RevealModel::Screen _shown = RevealModel::Screen::duel;
  bool _builtWithDuel = false, _builtRevealed = false, _builtExpired = false;
  bool _started = false;
  bool _tada = false;
  int _ticks = 0;
  std::unique_ptr<Gtk::Widget> _child;
  std::vector<Gtk::Widget*> _lifted;
  Gtk::Label* _headline = nullptr;
  Gtk::Label* _line = nullptr;
  Gtk::Box* _verdict = nullptr;
  Gtk::Button* _rematch = nullptr;
  Gtk::Button* _close = nullptr;
  ChifoumiPicker* _picker = nullptr;
  ChifoumiAnswer* _answer = nullptr;
  wheel::FeatherRain* _rain = nullptr;
  std::optional<std::int64_t> _deadline;
  kit::AnimationController _shake;
  kit::AnimationController _feathers;
  kit::AnimationController _fade;
  kit::ListenerHandle _modelListen, _shakeListen, _featherListen, _fadeListen;
  matrix::Subscription _events, _changed;
  sigc::connection _pending, _startOnMap;
  kit::TaskScope _tasks;  // last
};

}  // namespace brelo::chifoumi
