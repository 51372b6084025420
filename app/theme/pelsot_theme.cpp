#include "theme/pelsot_theme.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>
#include <gdkmm/screen.h>

namespace brelo {

namespace {

std::string define(const char* name, Rgb colour) {
  return std::string("@define-color ") + name + " " + svgColor(colour) + ";\n";
}

}  // namespace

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
.title-large { font-size: 22pt; font-weight: normal; }
.title-medium { font-size: 16pt; font-weight: 500; }
.title-small { font-size: 14pt; font-weight: 500; }
.headline { font-size: 28pt; }
.body-small { font-size: 9pt; }

button { border-radius: 20px; padding: 8px 20px; min-height: 24px; }
button.filled { background-image: none; background-color: @primary; color: @on_primary;
  border: none; box-shadow: none; }
button.filled label { color: @on_primary; }
button.filled:hover { background-color: mix(@primary, @on_primary, 0.08); }
button.filled:disabled { background-color: alpha(@on_surface, 0.12); color: alpha(@on_surface, 0.38); }
button.filled:disabled label { color: alpha(@on_surface, 0.38); }
button.text { background-image: none; background-color: transparent; border: none; box-shadow: none; color: @primary; }
button.text label { color: @primary; }
button.text:hover { background-color: alpha(@primary, 0.08); }

entry { border-radius: 4px; border: 1px solid @outline; background-color: transparent; color: @on_surface;
  padding: 12px 14px; min-height: 24px; box-shadow: none; background-image: none; }
entry:focus { border: 2px solid @primary; padding: 11px 13px; }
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

struct ThemeState {
  Brightness brightness = Brightness::light;
  ColorScheme scheme = pelsotScheme(Brightness::light);
  Glib::RefPtr<Gtk::CssProvider> provider;
  sigc::signal<void()> changed;
};

ThemeState& state() {
  static ThemeState s;
  return s;
}

}  // namespace

Brightness ActiveTheme::brightness() { return state().brightness; }
const ColorScheme& ActiveTheme::scheme() { return state().scheme; }
sigc::signal<void()>& ActiveTheme::changed() { return state().changed; }

void ActiveTheme::apply(Brightness brightness) {
  auto& s = state();
  PelsotTheme theme = pelsotTheme(brightness);
  auto screen = Gdk::Screen::get_default();
  if (screen) {
    if (!s.provider) {
      s.provider = Gtk::CssProvider::create();
      Gtk::StyleContext::add_provider_for_screen(screen, s.provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    s.provider->load_from_data(theme.css);
    if (auto settings = Gtk::Settings::get_for_screen(screen)) {
      settings->property_gtk_application_prefer_dark_theme() = brightness == Brightness::dark;
    }
  }
  s.brightness = brightness;
  s.scheme = theme.scheme;
  s.changed.emit();
}

Brightness ActiveTheme::systemBrightness() {
  auto screen = Gdk::Screen::get_default();
  if (!screen) return Brightness::light;
  auto settings = Gtk::Settings::get_for_screen(screen);
  if (!settings) return Brightness::light;
  Glib::ustring name = settings->property_gtk_theme_name().get_value();
  std::string lower = name.lowercase();
  if (lower.size() >= 5 && (lower.ends_with("-dark") || lower.ends_with(":dark"))) return Brightness::dark;
  return Brightness::light;
}

}  // namespace brelo
