#include "screens/varlette_app.h"

namespace brelo {

VarletteApp::VarletteApp() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_name("brelo-root");
  _title.set_text("Brelo");
  _title.set_name("brelo-root-title");
  _title.get_style_context()->add_class("headline");
  _page.set_halign(Gtk::ALIGN_CENTER);
  _page.set_valign(Gtk::ALIGN_CENTER);
  _page.pack_start(_logo, Gtk::PACK_SHRINK);
  _page.pack_start(_title, Gtk::PACK_SHRINK);
  _backdrop = std::make_unique<PelsotBackdrop>(_page);
  pack_start(*_backdrop, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

}  // namespace brelo
