#include "kit/task.h"

#include "kit/listeners.h"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <typeinfo>

namespace brelo::kit {

namespace {

std::mutex hookMutex;

UncaughtErrorHook& hookSlot() {
  static UncaughtErrorHook hook;
  return hook;
}

void defaultReport(std::exception_ptr error, const std::string& origin) {
  const char* where = origin.empty() ? "a task" : origin.c_str();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    g_warning("uncaught error in %s: %s: %s", where, typeid(e).name(), e.what());
  } catch (...) {
    g_warning("uncaught error in %s: unknown exception", where);
  }
}

}  // namespace

UncaughtErrorHook setUncaughtErrorHook(UncaughtErrorHook hook) {
  std::lock_guard lock(hookMutex);
  return std::exchange(hookSlot(), std::move(hook));
}

namespace detail {

namespace {
std::atomic<std::size_t> frameCount{0};
}  // namespace

FrameCount::FrameCount() noexcept { frameCount.fetch_add(1, std::memory_order_relaxed); }
FrameCount::~FrameCount() { frameCount.fetch_sub(1, std::memory_order_relaxed); }
std::size_t liveFrames() noexcept { return frameCount.load(std::memory_order_relaxed); }

namespace {
void reportListenerFailure(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return;
  } catch (...) {
  }
  reportUncaught(error, "écouteur");
}
// Listeners' failures go to the uncaught-error hook wherever the kit is linked.
const bool listenerReportInstalled = (listenerFailureReport = &reportListenerFailure, true);
}  // namespace

bool ScopeState::leave() noexcept {
  if (--executing > 0 || !ending) return false;
  destroyFrames();  // may free this state: nothing of it is touched afterwards
  return true;
}

void ScopeState::end() noexcept {
  if (ending) return;
  ending = true;
  if (executing == 0) {
    destroyFrames();
  } else {
    // A frame of the scope is running (it may have ended its own owner): its frames go when
    // it next suspends. The state outlives the scope until then.
    keep = shared_from_this();
  }
}

void ScopeCarrier::checkOwnersSlow() const {
  for (const ScopeCarrier* frame = this; frame; frame = frame->parent)
    for (const auto& owner : frame->owners)
      if (!stillAlive(*owner)) throw Cancelled();
}

void ScopeState::forget(std::coroutine_handle<> frame) noexcept { std::erase(frames, frame); }

void ScopeState::destroyFrames() noexcept {
  auto held = std::move(keep);  // released last, when this function returns
  auto doomed = std::move(frames);
  frames.clear();
  for (auto frame : doomed) frame.destroy();
}

void reportUncaught(std::exception_ptr error, const std::string& origin) noexcept {
  UncaughtErrorHook hook;
  {
    std::lock_guard lock(hookMutex);
    hook = hookSlot();
  }
  try {
    if (hook) {
      hook(error, origin);
    } else {
      defaultReport(error, origin);
    }
  } catch (...) {
    // The hook is the last resort; a failure inside it has nowhere else to go.
    g_warning("the uncaught-error hook failed");
  }
}

}  // namespace detail
}  // namespace brelo::kit
