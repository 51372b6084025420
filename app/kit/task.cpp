#include "kit/task.h"

#include <glib.h>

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
