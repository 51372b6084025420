#pragma once
// The application's theme: the colour scheme of a brightness turned into one GTK style sheet,
// installed on the screen, and the brightness in effect that the drawn views read.

#include <sigc++/signal.h>

#include <string>

#include "theme/color_scheme.h"

namespace brelo {

// The style sheet of a scheme: every colour role as a named colour ("@primary",
// "@on_surface_variant"…) and the look of the standard controls (filled and text buttons,
// outlined fields, title styles, dialogs, the snack bar). Screens style their widgets with
// the classes it defines ("filled", "title-large"…), never with colour values of their own.
std::string pelsotCss(const ColorScheme& scheme);

// `pelsotTheme(brightness)`: the scheme and style sheet of a brightness.
struct PelsotTheme {
  ColorScheme scheme;
  std::string css;
};
PelsotTheme pelsotTheme(Brightness brightness);

// The theme in effect in the process. `apply` installs the style sheet of the brightness on the
// default screen (replacing the previous one) and tells the drawn views to repaint.
class ActiveTheme {
 public:
  static Brightness brightness();
  static const ColorScheme& scheme();
  static void apply(Brightness brightness);
  // Emitted after each change of brightness.
  static sigc::signal<void()>& changed();

  // The desktop's own light or dark preference (GTK's dark-theme setting or a theme name
  // ending in "-dark"); light when there is no display.
  static Brightness systemBrightness();
};

}  // namespace brelo
