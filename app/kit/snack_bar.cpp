/*
 * Shows short messages one at a time, the rest waiting in arrival order. Each message has an id,
 * and the close button of a handle, the timer and hideCurrent all end in close(), which brings up
 * the next one. Handles reach the bar through a shared pointer they don't own, so they do nothing
 * once it is gone.
 */
#include "kit/snack_bar.h"

namespace brelo::kit {

void SnackHandle::close() const {
  if (auto bar = _bar.lock()) (*bar)->close(_id);
}

bool SnackHandle::shown() const {
  auto bar = _bar.lock();
  return bar && (*bar)->_current && (*bar)->_current->id == _id;
}

SnackBar::SnackBar() : _self(std::make_shared<SnackBar*>(this)), _row(Gtk::ORIENTATION_HORIZONTAL, 12) {
  _box.get_style_context()->add_class("kit-snack");
  _box.set_halign(Gtk::ALIGN_CENTER);
  _box.set_valign(Gtk::ALIGN_END);
  _box.set_margin_bottom(16);
  _box.set_margin_start(16);
  _box.set_margin_end(16);
  _label.set_line_wrap(true);
  _label.set_max_width_chars(70);
  _label.set_xalign(0);
  _row.set_margin_top(12);
  _row.set_margin_bottom(12);
  _row.set_margin_start(16);
  _row.set_margin_end(16);
  _row.pack_start(_label, true, true);
  _box.add(_row);
  _row.show_all();
  // Keeps a show_all() on a parent from revealing an empty bar.
  _box.set_no_show_all(true);
  _box.hide();
}

SnackBar::~SnackBar() { _self.reset(); }

SnackHandle SnackBar::show(std::string text, Duration duration) {
  const auto id = _nextId++;
  _queue.push_back(Entry{id, std::move(text), duration});
  if (!_current) showNext();
  return SnackHandle{_self, id};
}

SnackHandle SnackBar::showFailure(const std::string& label, const std::string& error) {
  return show(label + " : " + error);
}

SnackHandle SnackBar::showFailure(const std::string& label, const std::exception& error) {
  return showFailure(label, std::string(error.what()));
}

void SnackBar::hideCurrent() {
  if (_current) close(_current->id);
}

std::string SnackBar::currentText() const { return _current ? _current->text : std::string(); }

void SnackBar::close(std::uint64_t id) {
  if (_current && _current->id == id) {
    // Cancelled first, because showNext() may start the next message's timer.
    _timer.cancel();
    _current.reset();
    showNext();
    return;
  }
  // Drops a message still waiting; an id already gone matches nothing.
  std::erase_if(_queue, [id](const Entry& e) { return e.id == id; });
}

void SnackBar::showNext() {
  if (_queue.empty()) {
    _box.hide();
    return;
  }
  _current = std::move(_queue.front());
  _queue.pop_front();
  _label.set_text(_current->text);  // plain text: never markup
  _box.show();
  const auto id = _current->id;
  // Carries the message's own id, so it can close no other.
  _timer = Clock::current().after(_current->duration, [this, id] { close(id); });
}

}  // namespace brelo::kit
