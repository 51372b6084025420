#pragma once
// Screen: the base of every page, dialog body and sheet body that is rebuilt from state.
//
//   class ProfileScreen : public kit::Screen {
//    public:
//     explicit ProfileScreen(ProfileService& service) : _service(service) {
//       watch(_service.profile);        // rebuild whenever the profile changes
//       rebuild();
//     }
//    protected:
//     std::unique_ptr<Gtk::Widget> build() override { ... widgets from _service.profile.value() ... }
//   };
//
// A screen holds no source of truth: `build()` makes its whole content from the state it
// reads, and `rebuild()` swaps the old content for the new one. Notifiers it `watch`es ask
// for one rebuild before the next frame however often they fire. The screen's alive token
// and its task scope end when its navigator closes it (or when it is destroyed): steps it
// started with `start` are destroyed where they wait, so they never resume on a closed screen.

#include <gtkmm/box.h>
#include <glibmm/main.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/alive.h"
#include "kit/notifier.h"
#include "kit/task_scope.h"

namespace brelo::kit {

class Navigator;

class Screen : public Gtk::Box {
 public:
  Screen();
  ~Screen() override;

  // Rebuilds the content now.
  void rebuild();
  // Asks for one rebuild before the next frame (several asks give one rebuild).
  void scheduleRebuild();
  bool rebuildPending() const { return _pending.connected(); }
  int rebuildCount() const { return _rebuilds; }

  AliveToken alive() const { return _alive.token(); }
  bool mounted() const { return _alive.alive(); }
  // The navigator holding this screen, or null while it is in none.
  Navigator* navigator() const;

  // Starts a step of this screen (see kit/task_scope.h): it ends with the screen.
  template <class T>
  void start(Task<T> task, std::string origin = {}) {
    _tasks.spawn(std::move(task), std::move(origin));
  }
  template <TaskFactory F>
  void start(F fn, std::string origin = {}) {
    _tasks.spawn(std::move(fn), std::move(origin));
  }

  // Asked by Back and Escape before the navigator closes this screen; false keeps it open.
  virtual bool willPop() { return true; }

 protected:
  // Makes the whole content from the current state.
  virtual std::unique_ptr<Gtk::Widget> build() = 0;

  // Rebuilds (once per frame) whenever `notifier` fires, for the life of the screen.
  void watch(ChangeNotifier& notifier);

 private:
  friend class Navigator;
  void endLife() {
    _alive.end();
    _tasks.end();
  }

  Alive _alive;
  TaskScope _tasks;
  std::vector<ListenerHandle> _listeners;
  std::unique_ptr<Gtk::Widget> _content;
  sigc::connection _pending;
  int _rebuilds = 0;
};

}  // namespace brelo::kit
