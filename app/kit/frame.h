#pragma once
// Waiting for the window to draw: `co_await kit::afterNextFrame(widget)` resumes on the main
// context right after the next frame of `widget`'s window is painted.
//
// A window that paints no frame ends the wait too, so it never hangs: the wait ends after the
// current main-loop turn when the widget is not realised, not mapped or its window is
// minimised, and as soon as the widget is unmapped, its window minimised, or either destroyed
// while waiting. The wait holds references to the widget, its window and the frame clock and
// drops them when it ends or when the waiting task is destroyed.

#include <gtkmm/widget.h>

#include <coroutine>
#include <memory>

#include "kit/task.h"

namespace brelo::kit {

namespace detail {
struct FrameWait;
class FrameAwaiter {
 public:
  explicit FrameAwaiter(Gtk::Widget& widget);
  FrameAwaiter(FrameAwaiter&&) noexcept;
  FrameAwaiter(const FrameAwaiter&) = delete;
  FrameAwaiter& operator=(const FrameAwaiter&) = delete;
  ~FrameAwaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<FrameWait> _wait;
};
}  // namespace detail

Task<void> afterNextFrame(Gtk::Widget& widget);

}  // namespace brelo::kit
