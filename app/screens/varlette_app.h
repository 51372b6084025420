#pragma once
// The root view of the application. Until the login screen and the room list are in the tree
// it shows the logged-out state: the logo and the application's name on the page backdrop.

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <memory>

#include "views/brelo_logo.h"
#include "views/pelsot_backdrop.h"

namespace brelo {

class VarletteApp : public Gtk::Box {
 public:
  VarletteApp();

 private:
  Gtk::Box _page{Gtk::ORIENTATION_VERTICAL, 16};
  BreloLogo _logo{120};
  Gtk::Label _title;
  std::unique_ptr<PelsotBackdrop> _backdrop;
};

}  // namespace brelo
