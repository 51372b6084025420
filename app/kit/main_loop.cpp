/*
 * Queues functions on GLib's default main context and iterates that context on demand.
 */
#include "kit/main_loop.h"

#include <glib.h>

namespace brelo::kit {

GMainContext* mainContext() { return g_main_context_default(); }

namespace {
gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames.
  try {
    (*fn)();
  } catch (...) {
    detail::reportUncaught(std::current_exception(), "postToMain");
  }
  return G_SOURCE_REMOVE;
}
void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void postToMain(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority, which would leave posted work waiting behind
  // ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &runPosted, new std::function<void()>(std::move(fn)), &deletePosted);
  g_source_attach(source, mainContext());
  g_source_unref(source);
}

bool iterateMainContext(bool mayBlock) { return g_main_context_iteration(mainContext(), mayBlock); }

void runPending() {
  while (g_main_context_iteration(mainContext(), FALSE)) {
  }
}

bool runUntil(const std::function<bool()>& done, int limitMs) {
  // Widened before multiplying: 3000000 ms is 3000000000 microseconds, more than a 32-bit int
  // holds.
  const gint64 end = g_get_monotonic_time() + gint64{limitMs} * 1000;
  while (!done() && g_get_monotonic_time() < end) {
    runPending();
    if (!done()) g_usleep(1000);
  }
  return done();
}

}  // namespace brelo::kit
