#pragma once
// What the user sees when the start-up stops on a failed step: the cause, where the technical
// log is, and "Quitter".

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <string>
#include "views/max_width_column.h"

namespace brelo {

class StartupFailureScreen : public Gtk::Box {
 public:
  StartupFailureScreen(const std::string& cause, const std::string& logPath, std::function<void()> onQuit);

  Gtk::Button& quitButton() { return _quit; }
  const Gtk::Label& causeLabel() const { return _cause; }
  const Gtk::Label& logLabel() const { return _log; }

 private:
  MaxWidthColumn _column{360, 12};
  Gtk::Label _title;
  Gtk::Label _cause;
  Gtk::Label _log;
  Gtk::Button _quit;
  std::function<void()> _onQuit;
};

}  // namespace brelo
