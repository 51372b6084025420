/*
 * Resumes a coroutine when its GIO operation calls back, or drops the callback if the awaiter is
 * gone.
 */
#include "kit/gio.h"

namespace brelo::kit::detail {

void gioReady(GObject*, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<std::shared_ptr<GioState>*>(data);
  auto state = std::move(*held);
  delete held;
  if (state->abandoned) return;
  state->result = G_ASYNC_RESULT(g_object_ref(result));
  state->waiter.resume();
}

}  // namespace brelo::kit::detail
