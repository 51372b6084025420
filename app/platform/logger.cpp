/*
 * Hands each event to the single installed hook, directly on the installing thread and through the
 * main loop from any other. The hook is called outside the lock through a shared copy, so it may
 * itself log or be replaced meanwhile.
 */
#include "platform/logger.h"

#include <memory>
#include <mutex>
#include <thread>

#include "kit/main_loop.h"

namespace brelo {

namespace {

struct HookState {
  std::mutex mutex;
  std::shared_ptr<Logger::Hook> hook;
  std::thread::id owner;
};

HookState& state() {
  static HookState s;
  return s;
}

}  // namespace

Logger::Hook Logger::setHook(Hook hook) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  Hook previous = s.hook ? *s.hook : Hook{};
  s.hook = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
  s.owner = std::this_thread::get_id();
  return previous;
}

void Logger::log(LogEvent event) {
  auto& s = state();
  std::shared_ptr<Hook> hook;
  bool sameThread = false;
  {
    std::lock_guard lock(s.mutex);
    hook = s.hook;
    sameThread = s.owner == std::this_thread::get_id();
  }
  if (!hook) return;
  if (sameThread) {
    (*hook)(event);
  } else {
    kit::postToMain([event = std::move(event)] {
      // Looked up again here: a queued event goes to the hook installed by then, or nowhere.
      auto& st = state();
      std::shared_ptr<Hook> current;
      {
        std::lock_guard lock(st.mutex);
        current = st.hook;
      }
      if (current) (*current)(event);
    });
  }
}

}  // namespace brelo
