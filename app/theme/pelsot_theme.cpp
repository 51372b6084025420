/*
 * Puts a brightness on screen as colours: a scheme becomes CSS text, the text is loaded into one
 * screen-wide provider, and listeners are told to repaint. It all runs on one process-wide state
 * that holds the scheme shown, the change under way and the registered drivers. ActiveTheme::apply
 * either shows the target directly or has the latest ThemeAnimation run the change, whose frames
 * mix the two schemes and go through the same show function. The state has no lock, so these calls
 * belong on the GTK thread.
 */
#include "theme/pelsot_theme.h"

#include "theme/system_appearance.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>
#include <gdkmm/screen.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kit/animation.h"
#include "kit/curves.h"
#include "kit/notifier.h"
#include "kit/task.h"

namespace brelo {

namespace {

std::string define(const char* name, Rgb colour) {
  return std::string("@define-color ") + name + " " + svgColor(colour) + ";\n";
}

}  // namespace

// The colour roles come first as named colours and the fixed rules below refer to them by name, so
// the sheets of two schemes differ in the definitions alone. Renaming a role means renaming it in
// the rules too. A focused entry gives up 1px of padding for its thicker border (1 + 12 = 2 + 11),
// so it keeps its size.
std::string pelsotCss(const ColorScheme& s) {
  std::string css;
  css += define("primary", s.primary) + define("on_primary", s.onPrimary);
  css += define("primary_container", s.primaryContainer) + define("on_primary_container", s.onPrimaryContainer);
  css += define("secondary", s.secondary) + define("on_secondary", s.onSecondary);
  css += define("secondary_container", s.secondaryContainer) + define("on_secondary_container", s.onSecondaryContainer);
  css += define("tertiary", s.tertiary) + define("on_tertiary", s.onTertiary);
  css += define("error", s.error) + define("on_error", s.onError);
  css += define("error_container", s.errorContainer) + define("on_error_container", s.onErrorContainer);
  css += define("background", s.background) + define("on_background", s.onBackground);
  css += define("surface", s.surface) + define("on_surface", s.onSurface);
  css += define("surface_variant", s.surfaceVariant) + define("on_surface_variant", s.onSurfaceVariant);
  css += define("outline", s.outline) + define("outline_variant", s.outlineVariant);
  css += define("inverse_surface", s.inverseSurface) + define("on_inverse_surface", s.onInverseSurface);
  css += define("inverse_primary", s.inversePrimary);
  // GTK's own names, so stock widgets follow the scheme too.
  css += R"(@define-color theme_bg_color @background;
@define-color theme_fg_color @on_background;
@define-color theme_base_color @surface;
@define-color theme_text_color @on_surface;
@define-color theme_selected_bg_color @primary;
@define-color theme_selected_fg_color @on_primary;
@define-color accent_color @primary;

window, .background { background-color: @background; color: @on_background; }
label.dim, .on-surface-variant { color: @on_surface_variant; }
label.error { color: @error; }
.title-large { font-size: 22pt; font-weight: normal; }
.title-medium { font-size: 16pt; font-weight: 500; }
.title-small { font-size: 14pt; font-weight: 500; }
.headline { font-size: 28pt; }
.body-small { font-size: 9pt; }

button { border-radius: 20px; padding: 8px 20px; min-height: 24px; background-image: none; box-shadow: none;
  text-shadow: none; -gtk-icon-shadow: none; border: none; background-color: @surface_variant;
  color: @on_surface_variant; }
button label, button image { color: inherit; }
button:hover { background-color: mix(@surface_variant, @on_surface_variant, 0.08); }
button:disabled { background-color: alpha(@on_surface, 0.12); color: alpha(@on_surface, 0.38); }
button.flat { background-color: transparent; color: @on_surface_variant; }
button.flat:hover { background-color: alpha(@on_surface, 0.08); }
button.filled { background-image: none; background-color: @primary; color: @on_primary;
  border: none; box-shadow: none; }
button.filled label { color: @on_primary; }
button.filled:hover { background-color: mix(@primary, @on_primary, 0.08); }
button.filled:disabled { background-color: alpha(@on_surface, 0.12); color: alpha(@on_surface, 0.38); }
button.filled:disabled label { color: alpha(@on_surface, 0.38); }
button.text { background-image: none; background-color: transparent; border: none; box-shadow: none; color: @primary; }
button.text label { color: @primary; }
button.text:hover { background-color: alpha(@primary, 0.08); }
button.tonal { background-image: none; background-color: alpha(@primary, 0.16); border: none; box-shadow: none; }
button.tonal label { color: @primary; }
button.tonal:hover { background-color: alpha(@primary, 0.24); }
button.fab { background-image: none; background-color: @primary_container; border: none; border-radius: 28px;
  padding: 4px; box-shadow: 0 3px 8px alpha(black, 0.3); }
.badge { background-color: @error; color: @on_error; border-radius: 10px; padding: 0 6px; font-size: 9pt; }
.badge.muted { background-color: @outline; color: @surface; }
.card { background-color: @surface_variant; color: @on_surface_variant; border-radius: 12px; }
frame.card > border { border: none; }
.card label { color: @on_surface_variant; }
.banner { background-color: @surface_variant; color: @on_surface_variant; }
.banner label { color: @on_surface_variant; }

entry { border-radius: 4px; border: 1px solid @outline; background-color: transparent; color: @on_surface;
  padding: 12px 14px; min-height: 24px; box-shadow: none; background-image: none; }
entry:focus { border: 2px solid @primary; padding: 11px 13px; }
entry image { color: @on_surface_variant; }
entry.error { border-color: @error; }
.field-label { color: @on_surface_variant; font-size: 9pt; }
.field-label.focused { color: @primary; }
.field-helper { color: @on_surface_variant; font-size: 9pt; }
.field-error { color: @error; font-size: 9pt; }

.dialog-card { background-color: mix(@surface, @primary, 0.08); color: @on_surface; border-radius: 28px;
  padding: 24px; box-shadow: 0 6px 20px alpha(black, 0.3); }
.dialog-title { font-size: 18pt; }
.scrim { background-color: alpha(black, 0.32); }
.snack-bar { background-color: @inverse_surface; color: @on_inverse_surface; border-radius: 4px; padding: 14px 16px; }
.snack-bar label { color: @on_inverse_surface; }
.transparent { background-color: transparent; }
)";
  return css;
}

PelsotTheme pelsotTheme(Brightness brightness) {
  PelsotTheme theme{pelsotScheme(brightness), {}};
  theme.css = pelsotCss(theme.scheme);
  return theme;
}

namespace {

// brightness may run ahead of scheme: during a change it already names the goal while scheme holds
// the mix on screen.
struct ThemeState {
  Brightness brightness = Brightness::light;  // applied last
  ColorScheme scheme = pelsotScheme(Brightness::light);  // on screen
  bool installed = false;  // a theme has been shown
  std::optional<bool> preferDark;  // as last told to GTK
  Glib::RefPtr<Gtk::CssProvider> provider;
  sigc::signal<void()> changed;
  // The change running, if any: from what was on screen when it started to the new theme.
  ColorScheme from;
  // Meaningful once a change has started: apply sets both ends before it starts the driver.
  ColorScheme to;
  ThemeAnimation::Run* running = nullptr;
  // Borrowed pointers: ThemeAnimation owns the runs and takes its own out on destruction.
  std::vector<ThemeAnimation::Run*> drivers;  // the latest one drives changes
};

ThemeState& state() {
  static ThemeState s;
  return s;
}

// Puts `scheme` on screen: its style sheet, GTK's own dark preference from half-way on, and a
// repaint of the drawn views.
void show(const ColorScheme& scheme) {
  auto& s = state();
  if (auto screen = Gdk::Screen::get_default()) {
    // The provider is registered once and reloaded afterwards; adding a new one per frame would
    // pile up style sheets on the screen.
    if (!s.provider) {
      s.provider = Gtk::CssProvider::create();
      Gtk::StyleContext::add_provider_for_screen(screen, s.provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    s.provider->load_from_data(pelsotCss(scheme));
    const bool dark = scheme.brightness == Brightness::dark;
    // An empty preferDark differs from both values, so the first call sets the GTK property; later
    // frames write it when the side flips.
    if (s.preferDark != dark) {
      if (auto settings = Gtk::Settings::get_for_screen(screen)) {
        settings->property_gtk_application_prefer_dark_theme() = dark;
        s.preferDark = dark;
      }
    }
  }
  s.scheme = scheme;
  s.installed = true;
  // Emitted last, so a listener that reads scheme() gets the new colours.
  s.changed.emit();
}

}  // namespace

struct ThemeAnimation::Run {
  explicit Run(Gtk::Widget& host) : controller(host, ActiveTheme::changeDuration, kit::curves::linear) {
    frames = controller.addListener([this] { onFrame(); });
  }

  void start() {
    // Must come before any frame, since onFrame ignores a run that isn't the current one.
    state().running = this;
    controller.setProgress(0.0);  // shows nothing new: the change starts from what is on screen
    kit::spawn(controller.forward(), "thème");
  }

  void onFrame() {
    auto& s = state();
    if (s.running != this) return;
    // The last frame takes the target itself rather than a mix, so the scheme ends exactly equal
    // to it and apply can recognise it as already on screen.
    ColorScheme next = s.to;
    if (controller.progress() >= 1.0) {
      // Cleared before show, so a listener that calls apply finds no change under way.
      s.running = nullptr;
    } else {
      // The curve is linear: 50 ms into the 200 the value is 0.25, a quarter of the way.
      next = lerpScheme(s.from, s.to, controller.value());
    }
    if (next != s.scheme) show(next);
  }

  // Declared before frames, so the listener handle is destroyed first, while the controller still
  // exists.
  kit::AnimationController controller;
  kit::ListenerHandle frames;
};

ThemeAnimation::ThemeAnimation(Gtk::Widget& host) : _run(std::make_unique<Run>(host)) {
  state().drivers.push_back(_run.get());
}

ThemeAnimation::~ThemeAnimation() {
  auto& s = state();
  std::erase(s.drivers, _run.get());
  if (s.running == _run.get()) {
    // Its frames end here: the new theme is shown at once.
    s.running = nullptr;
    // running is already cleared, so a frame raised by the stop would be ignored and could not mix
    // the colours again.
    _run->controller.stop();
    show(s.to);
  }
}

Brightness ActiveTheme::brightness() { return state().brightness; }
const ColorScheme& ActiveTheme::scheme() { return state().scheme; }
sigc::signal<void()>& ActiveTheme::changed() { return state().changed; }

void ActiveTheme::apply(Brightness brightness) {
  auto& s = state();
  const ColorScheme target = pelsotScheme(brightness);
  s.brightness = brightness;
  if (s.running && s.to == target) return;  // already on its way there
  ThemeAnimation::Run* driver = s.drivers.empty() ? nullptr : s.drivers.back();
  // A newer view has taken over: the old run stops where it is, and if the change is animated its
  // last colours become the new run's start.
  if (s.running && s.running != driver) {
    s.running->controller.stop();
    s.running = nullptr;
  }
  // With a change to dark started but no mixed frame shown yet, going back to light finds the
  // target equal to the scheme: the run is stopped and light installed again.
  if (!driver || !s.installed || target == s.scheme) {
    // The first theme, a theme without an application view to run on, or the one on screen
    // installed again: at once.
    if (s.running) {
      s.running->controller.stop();
      s.running = nullptr;
    }
    show(target);
    return;
  }
  // From the colours on screen, which are part of the way through when a change was running.
  s.from = s.scheme;
  s.to = target;
  // Progress restarts at 0, so a change reversed half-way takes the full 200 ms from the mixed
  // colours.
  driver->start();
}

Brightness ActiveTheme::systemBrightness() { return SystemAppearance::instance().brightness(); }

}  // namespace brelo
