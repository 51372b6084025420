#pragma once
// The application's theme: the colour scheme of a brightness turned into one GTK style sheet,
// installed on the screen, and the brightness in effect that the drawn views read.

#include <sigc++/signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "theme/color_scheme.h"

namespace Gtk {
class Widget;
}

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
// default screen (replacing the previous one) and tells the drawn views to repaint. While an
// application view is on screen (see ThemeAnimation), a change of theme runs over 200 ms:
// every frame shows the colours a step further from the old theme to the new one, in the
// style sheet and in `scheme()` alike.
class ActiveTheme {
 public:
  static constexpr std::chrono::milliseconds changeDuration{200};

  // The brightness applied last (the one a running change is heading for).
  static Brightness brightness();
  // The colours on screen: during a change, part of the way between the two themes.
  static const ColorScheme& scheme();
  static void apply(Brightness brightness);
  // Emitted after each change of the colours on screen: every frame of a running change.
  static sigc::signal<void()>& changed();

  // The desktop's own light or dark preference (`SystemAppearance`: the Settings portal's
  // color-scheme, else the GTK theme name); light when neither says dark.
  static Brightness systemBrightness();
};

// Held by an application view (the root view, the unlock screen): while it lives, theme
// changes run on `host`'s frame clock. The latest one made drives them; without one, or while
// its host is not on screen, a change is shown at once. Destroyed during a change, it shows the
// new theme at once.
class ThemeAnimation {
 public:
  explicit ThemeAnimation(Gtk::Widget& host);
  ~ThemeAnimation();
  ThemeAnimation(const ThemeAnimation&) = delete;
  ThemeAnimation& operator=(const ThemeAnimation&) = delete;

  struct Run;

 private:
  std::unique_ptr<Run> _run;
};

}  // namespace brelo
