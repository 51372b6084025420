#pragma once
// The snack bar: short messages at the bottom of a navigator's area, one at a time.
// A message shown while another is up waits for it to go (after its duration, or when it is
// closed or hidden). Durations run on `Clock::current()`.

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "kit/clock.h"

namespace brelo::kit {

class SnackBar;

// Closes one message: hides it when shown, drops it when still waiting. Harmless once gone.
class SnackHandle {
 public:
  SnackHandle() = default;
  void close() const;
  bool shown() const;

 private:
  friend class SnackBar;
  SnackHandle(std::weak_ptr<SnackBar*> bar, std::uint64_t id) : _bar(std::move(bar)), _id(id) {}
  std::weak_ptr<SnackBar*> _bar;
  std::uint64_t _id = 0;
};

class SnackBar {
 public:
  static constexpr Duration kDefaultDuration = std::chrono::seconds(4);

  SnackBar();
  ~SnackBar();
  SnackBar(const SnackBar&) = delete;
  SnackBar& operator=(const SnackBar&) = delete;

  // The bar's widget, placed by its navigator; hidden while no message is on show.
  Gtk::Widget& widget() { return _box; }

  SnackHandle show(std::string text, Duration duration = kDefaultDuration);
  // The failure form: the label, " : ", and the error's text.
  SnackHandle showFailure(const std::string& label, const std::string& error);
  SnackHandle showFailure(const std::string& label, const std::exception& error);
  // Hides the message on show; the next waiting one follows.
  void hideCurrent();

  // The text on show, empty when none.
  std::string currentText() const;
  std::size_t waiting() const { return _queue.size(); }

 private:
  friend class SnackHandle;
  struct Entry {
    std::uint64_t id;
    std::string text;
    Duration duration;
  };

  void close(std::uint64_t id);
  void showNext();

  std::shared_ptr<SnackBar*> _self;
  std::uint64_t _nextId = 1;
  std::optional<Entry> _current;
  std::deque<Entry> _queue;
  TimerHandle _timer;
  Gtk::EventBox _box;
  Gtk::Box _row;
  Gtk::Label _label;
};

}  // namespace brelo::kit
