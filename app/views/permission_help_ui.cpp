/*
 * Tells the user of a refused permission in the snack bar and takes the message away when the
 * window becomes active again. `reportIfDenied` classifies and logs the error, then goes through
 * `showAccessDenied` to `showAccessDeniedOn`, which keeps the handle of the new message. That
 * handle and the observer flag are shared by the whole process.
 */
#include <glib.h>
#include <gtkmm/window.h>

#include <chrono>

#include "kit/navigator.h"
#include "kit/snack_bar.h"
#include "platform/logger.h"
#include "views/permission_help.h"

namespace brelo {

namespace {

struct DenialState {
  kit::SnackHandle last;
  bool observing = false;
};

DenialState& denials() {
  static DenialState state;
  return state;
}

// The application "resumes" when its window becomes the active one again.
void observeResume(kit::SnackBar& bar) {
  auto* top = bar.widget().get_toplevel();
  auto* window = dynamic_cast<Gtk::Window*>(top);
  if (!window) return;
  // Set only once a window is found, so a bar that is not in a window yet leaves the next denial
  // to try again.
  denials().observing = true;
  window->property_is_active().signal_changed().connect([window] {
    // The signal also comes when the window stops being active, which must leave the message up.
    if (window->is_active()) closeLastDenialMessage();
  });
}

}  // namespace

void closeLastDenialMessage() {
  denials().last.close();
  denials().last = {};
}

void showAccessDeniedOn(kit::SnackBar& bar, Access access) {
  bar.hideCurrent();
  if (!denials().observing) observeResume(bar);
  denials().last = bar.show(accessMessage(access), std::chrono::seconds(10));
}

void showAccessDenied(const Gtk::Widget& context, Access access) {
  if (auto* navigator = kit::Navigator::of(context)) showAccessDeniedOn(navigator->snackBar(), access);
}

bool reportIfDenied(const Gtk::Widget& context, std::exception_ptr error) {
  auto access = deniedAccess(error, false);
  if (!access) return false;
  logWarning(deniedLogLine(*access));
  showAccessDenied(context, *access);
  return true;
}

}  // namespace brelo
