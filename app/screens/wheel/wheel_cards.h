#pragma once
// The PelsotWheel in the conversation: the live-show item of one spin (`WheelShowItem`), the
// card of a wheel message (`WheelCard`: the dial, the count, the spin line and the spin button)
// and the card of a spin message (`WheelSpinCard`, a tap replays the spin). What they show is
// decided by wheel_cards_model.h; the cards rebuild when the room's timeline changes, when a spin
// of their wheel arrives and when the live show marks an event seen.

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "kit/task_scope.h"
#include "matrix/event.h"
#include "matrix/stream.h"
#include "screens/wheel/wheel_cards_model.h"
#include "services/games/live_show.h"
#include "services/games/wheel_service.h"

namespace brelo::matrix {
class Client;
class Timeline;
}  // namespace brelo::matrix

namespace brelo::wheel {

// One spin over the whole window; `eventId` is the spin event, none for the user's own spin
// just sent.
class WheelShowItem : public games::LiveShowItem {
 public:
  WheelShowItem(std::optional<std::string> eventId, games::WheelSpin spin, std::string spinner)
      : _eventId(std::move(eventId)), _spin(std::move(spin)), _spinner(std::move(spinner)) {}
  std::optional<std::string> eventId() const override { return _eventId; }
  std::unique_ptr<Gtk::Widget> build(std::function<void()> onClose) override;
  const games::WheelSpin& spin() const { return _spin; }
  const std::string& spinner() const { return _spinner; }

 private:
  std::optional<std::string> _eventId;
  games::WheelSpin _spin;
  std::string _spinner;
};

// The live replay of a friend's fresh spin.
games::LiveReplay wheelSpinReplay();

class WheelDial;

class WheelCard : public Gtk::Box {
 public:
  WheelCard(matrix::Client& client, matrix::Event event, games::Wheel wheel, const matrix::Timeline* timeline,
            games::LiveShow& show = games::LiveShow::instance());
  ~WheelCard() override;

  const matrix::Event& event() const { return _event; }
  const WheelCardState& state() const { return _state; }
  Gtk::Button* spinButton() const { return _button; }
  // The spin line ("Verdict : …", "Dernier tirage : …" or the link); null when none.
  Gtk::Label* lineLabel() const { return _line; }
  Gtk::Widget* lineTap() const { return _lineTap; }
  bool busy() const { return _busy; }

 private:
  void build(const matrix::Timeline* timeline);
  void schedule();
  void showLatest();
  kit::Task<void> turn();

  matrix::Client& _client;
  matrix::Event _event;
  games::Wheel _wheel;
  games::LiveShow& _show;
  WheelCardState _state;
  bool _busy = false;
  bool _built = false;
  Gtk::Box _spinPart{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label* _line = nullptr;
  Gtk::Widget* _lineTap = nullptr;
  Gtk::Button* _button = nullptr;
  sigc::connection _pending;
  matrix::Subscription _added, _changed;
  kit::ListenerHandle _seen;
  kit::TaskScope _tasks;  // last
};

class WheelSpinCard : public Gtk::EventBox {
 public:
  WheelSpinCard(matrix::Client& client, matrix::Event event, games::WheelSpin spin,
                games::LiveShow& show = games::LiveShow::instance());

  const WheelSpinCardState& state() const { return _state; }
  std::string text() const;
  // Shows the spin on the live show (a tap anywhere on the card).
  void replay();

 private:
  void build();

  matrix::Client& _client;
  matrix::Event _event;
  games::WheelSpin _spin;
  games::LiveShow& _show;
  WheelSpinCardState _state;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 2};
  kit::ListenerHandle _seen;
};

}  // namespace brelo::wheel
