#include "kit/clock.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace brelo::kit {

void TimerHandle::cancel() {
  if (!_slot) return;
  auto slot = std::move(_slot);
  if (!slot->active) return;
  slot->active = false;
  slot->fire = nullptr;
  if (auto onCancel = std::move(slot->onCancel)) onCancel();
}

namespace {

std::atomic<Clock*> currentClock{nullptr};

RealClock& realClock() {
  static RealClock clock;
  return clock;
}

// Marks the slot spent before calling it, so that code run by the timer may destroy its own
// handle (the usual case: a sleeping coroutine resumes and ends).
void fireSlot(detail::TimerSlot& slot) {
  if (!slot.active) return;
  slot.active = false;
  slot.onCancel = nullptr;
  auto fire = std::move(slot.fire);
  slot.fire = nullptr;
  if (!fire) return;
  // No exception may cross GLib's dispatch: a failing timer is reported like a failed task.
  try {
    fire();
  } catch (...) {
    detail::reportUncaught(std::current_exception(), "timer");
  }
}

gboolean onTimeout(gpointer data) {
  auto slot = *static_cast<std::shared_ptr<detail::TimerSlot>*>(data);
  fireSlot(*slot);
  return G_SOURCE_REMOVE;
}

void deleteSlotRef(gpointer data) { delete static_cast<std::shared_ptr<detail::TimerSlot>*>(data); }

}  // namespace

Clock& Clock::current() {
  Clock* clock = currentClock.load();
  return clock ? *clock : realClock();
}

Clock* Clock::setCurrent(Clock* clock) {
  Clock* previous = currentClock.exchange(clock);
  return previous ? previous : &realClock();
}

TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

WallTime RealClock::wallNow() const { return std::chrono::system_clock::now(); }

TimerHandle RealClock::schedule(TimePoint at, std::function<void()> fire) {
  auto slot = std::make_shared<detail::TimerSlot>();
  slot->fire = std::move(fire);
  auto delay = at - now();
  // GLib timeouts count whole milliseconds; round up so a timer never fires early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  // A wait beyond GLib's range (about 49 days) is cut to it: the timer then fires early, which
  // no wait of the application comes near.
  ms = std::clamp<std::int64_t>(ms, 0, G_MAXUINT);
  GSource* source = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(source, &onTimeout, new std::shared_ptr<detail::TimerSlot>(slot), &deleteSlotRef);
  g_source_attach(source, g_main_context_default());
  // The slot holds our reference to the source until it fires or is cancelled.
  slot->onCancel = [held = std::shared_ptr<GSource>(source, &g_source_unref)] { g_source_destroy(held.get()); };
  return TimerHandle{slot};
}

FakeClock::FakeClock(WallTime wallStart) : _start(TimePoint{} + std::chrono::hours(1)), _now(_start), _wallStart(wallStart) {}

WallTime FakeClock::wallNow() const {
  return _wallStart + std::chrono::duration_cast<WallTime::duration>(_now - _start);
}

TimerHandle FakeClock::schedule(TimePoint at, std::function<void()> fire) {
  auto slot = std::make_shared<detail::TimerSlot>();
  slot->fire = std::move(fire);
  _timers.emplace(std::make_pair(at, _sequence++), slot);
  return TimerHandle{slot};
}

void FakeClock::advance(Duration by) { advanceTo(_now + by); }

void FakeClock::advanceTo(TimePoint at) {
  while (!_timers.empty()) {
    auto first = _timers.begin();
    if (first->first.first > at) break;
    auto slot = first->second;
    if (first->first.first > _now) _now = first->first.first;
    _timers.erase(first);
    fireSlot(*slot);
  }
  if (at > _now) _now = at;
}

std::size_t FakeClock::pendingTimers() const {
  std::size_t count = 0;
  for (const auto& [key, slot] : _timers)
    if (slot->active) ++count;
  return count;
}

std::optional<TimePoint> FakeClock::nextDue() const {
  for (const auto& [key, slot] : _timers)
    if (slot->active) return key.first;
  return std::nullopt;
}

}  // namespace brelo::kit
