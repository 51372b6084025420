#pragma once
// The desktop shell of the running program: the runner's window that holds the root view,
// and the tray icon.

#include <functional>

#include "startup/desktop_startup.h"
#include "startup/tray_icon.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace brelo {

class GtkDesktopShell : public DesktopShell {
 public:
  // `view` is the root view; its window is the one the runner puts it in.
  explicit GtkDesktopShell(GtkWidget* view);
  ~GtkDesktopShell() override;

  kit::Task<void> setUpWindow() override;
  bool isMinimised() override;
  void restore() override;
  void show() override;
  void setAlwaysOnTop(bool onTop) override;
  void focus() override;
  void preventClose(std::function<void()> onCloseRequest) override;
  kit::Task<void> allowClose() override;
  kit::Task<void> removeTray() override;
  kit::Task<void> destroyWindow() override;

  TrayIcon& tray() { return _tray; }
  // The window holding the view, once there is one.
  GtkWindow* window() const;
  // Hides the window (the close button while closing is prevented).
  void hide();

 private:
  GtkWidget* _view;  // borrowed: the runner owns it through its window
  TrayIcon _tray;
  std::function<void()> _onCloseRequest;
  unsigned long _deleteHandler = 0;
};

}  // namespace brelo
