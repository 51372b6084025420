#pragma once
// The few colours the expense group's pages add to the theme's style sheet: error and primary
// texts, the outline colour of notes, and the green of balances that are owed.

#include <gtkmm.h>

namespace brelo::partavo {

inline constexpr const char* kOwedGreen = "#3E9A84";

inline void installPartavoStyle() {
  static bool done = false;
  if (done) return;
  done = true;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(
      ".error-text { color: @error; } .primary-text { color: @primary; } .outline-text { color: @outline; }"
      " .owed-text { color: #3E9A84; } .date-badge { background-color: alpha(@primary, 0.16);"
      " border-radius: 22px; min-width: 44px; min-height: 44px; }");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace brelo::partavo
