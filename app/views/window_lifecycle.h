#pragma once
// The application's lifecycle as the window shows it: resumed while the window that holds the
// root view is mapped and not minimised, hidden otherwise, detached once the view is destroyed.
// The start-up turns it into presence (online when resumed, offline when hidden or detached).

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace brelo {

enum class Lifecycle { resumed, hidden, detached };

class WindowLifecycle {
 public:
  // `changed` is told each time the state changes (never twice in a row with the same state).
  WindowLifecycle(GtkWidget* view, std::function<void(Lifecycle)> changed);
  ~WindowLifecycle();
  WindowLifecycle(const WindowLifecycle&) = delete;
  WindowLifecycle& operator=(const WindowLifecycle&) = delete;

  Lifecycle state() const { return _state; }
  // Looks at the window again (also what its signals do).
  void update();

 private:
  void _watchToplevel();
  void _set(Lifecycle state);

  GtkWidget* _view;
  GtkWidget* _window = nullptr;
  std::function<void(Lifecycle)> _changed;
  Lifecycle _state = Lifecycle::hidden;
  unsigned long _viewHandlers[2] = {0, 0};
  unsigned long _windowHandlers[3] = {0, 0, 0};
};

}  // namespace brelo
