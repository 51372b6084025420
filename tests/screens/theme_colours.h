// Checks that a page on screen takes its colours from the theme: drawn over black, as the
// program's window is under its pages, the page shows the theme's background; plain, filled
// and flat buttons, cards and texts show their roles' colours. The drawing can be written as a
// review shot.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kit/main_loop.h"

#include "theme/color_scheme.h"

namespace brelo::testing {

inline std::string colourText(Rgb c) { return svgColor(c); }

inline Rgb pixelAt(const Cairo::RefPtr<Cairo::ImageSurface>& surface, int x, int y) {
  surface->flush();
  const unsigned char* p = surface->get_data() + y * surface->get_stride() + x * 4;
  return Rgb{p[2], p[1], p[0]};  // opaque ARGB32, little-endian
}

inline bool closeTo(Rgb a, Rgb b, int tolerance = 3) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline Rgb styleColour(Gtk::Widget& widget) {
  auto c = widget.get_style_context()->get_color(widget.get_style_context()->get_state());
  return Rgb{static_cast<std::uint8_t>(c.get_red() * 255 + 0.5), static_cast<std::uint8_t>(c.get_green() * 255 + 0.5),
             static_cast<std::uint8_t>(c.get_blue() * 255 + 0.5)};
}

// `page` drawn over black at its allocated size.
inline Cairo::RefPtr<Cairo::ImageSurface> drawOverBlack(Gtk::Widget& page) {
  const int w = page.get_allocated_width(), h = page.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgb(0, 0, 0);
  cr->paint();
  gtk_widget_draw(GTK_WIDGET(page.gobj()), cr->cobj());
  return surface;
}

// The widget's top-left corner in `page`'s coordinates.
inline bool originIn(Gtk::Widget& widget, Gtk::Widget& page, int& x, int& y) {
  return widget.translate_coordinates(page, 0, 0, x, y);
}

// Walks the mapped widgets of `page` and checks each kind's colours against `scheme`.
// `pixels` false: only the colours the widgets are styled with (texts, button inks), for a page
// whose drawing depends on what lies under it.
inline std::vector<std::string> themeColourProblems(Gtk::Widget& page, const ColorScheme& scheme, bool pixels = true) {
  std::vector<std::string> problems;
  auto report = [&](bool ok, const std::string& what) {
    if (!ok && (pixels || what.find(" ink ") != std::string::npos || what.rfind("text ", 0) == 0 ||
                what == "no text on the page"))
      problems.push_back(what);
  };
  auto surface = drawOverBlack(page);
  const int w = surface->get_width(), h = surface->get_height();
  if (w <= 40 || h <= 40) return {"page too small to check"};
  // The bottom corner holds nothing but the page.
  report(closeTo(pixelAt(surface, w - 4, h - 4), scheme.background),
         "page background " + colourText(pixelAt(surface, w - 4, h - 4)) + ", theme " + colourText(scheme.background));
  int labels = 0;
  std::function<void(Gtk::Widget&, bool)> walk = [&](Gtk::Widget& widget, bool inControl) {
    if (!widget.get_mapped()) return;
    auto style = widget.get_style_context();
    int x = 0, y = 0;
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget);
        button && !dynamic_cast<Gtk::CheckButton*>(&widget) && button->get_sensitive() &&
        !(button->get_state_flags() & (Gtk::STATE_FLAG_PRELIGHT | Gtk::STATE_FLAG_ACTIVE)) &&
        originIn(widget, page, x, y)) {
      // Inside the fill, left of any label or icon, at mid-height where the rounded ends are widest.
      const Rgb fill = pixelAt(surface, x + 6, y + widget.get_allocated_height() / 2);
      const bool flat = style->has_class("flat") || style->has_class("text");
      const bool tonal = style->has_class("tonal");  // a tint of the primary over what is under it
      const Rgb expected = style->has_class("filled") ? scheme.primary : flat ? scheme.background : scheme.surfaceVariant;
      // A flat button lies on whatever is under it: the page or a card.
      const bool ok = tonal || closeTo(fill, expected) || (flat && closeTo(fill, scheme.surfaceVariant));
      report(ok, "button \"" + button->get_label() + "\" filled with " + colourText(fill) + ", expected " +
                     colourText(expected));
      // The ink drawn: the button's text when it has one.
      Gtk::Widget* inked = &widget;
      std::function<void(Gtk::Widget&)> firstLabel = [&](Gtk::Widget& w) {
        if (inked != &widget) return;
        if (dynamic_cast<Gtk::Label*>(&w) && w.get_mapped()) inked = &w;
        if (auto* c = dynamic_cast<Gtk::Container*>(&w))
          for (auto* child : c->get_children()) firstLabel(*child);
      };
      firstLabel(widget);
      const Rgb ink = styleColour(*inked);
      const Rgb expectedInk = style->has_class("filled")                          ? scheme.onPrimary
                              : style->has_class("text") || style->has_class("tonal") ? scheme.primary
                                                                                     : scheme.onSurfaceVariant;
      report(closeTo(ink, expectedInk), "button \"" + button->get_label() + "\" ink " + colourText(ink) +
                                            ", expected " + colourText(expectedInk));
    }
    if (dynamic_cast<Gtk::Button*>(&widget)) inControl = true;  // its texts are the button's ink
    if (auto* frame = dynamic_cast<Gtk::Frame*>(&widget); frame && style->has_class("card") && originIn(widget, page, x, y)) {
      const Rgb fill = pixelAt(surface, x + widget.get_allocated_width() / 2, y + 3);
      report(closeTo(fill, scheme.surfaceVariant),
             "card filled with " + colourText(fill) + ", expected " + colourText(scheme.surfaceVariant));
    }
    // Badges carry their own pair of colours.
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget);
        label && !inControl && !label->get_text().empty() && !style->has_class("badge")) {
      const Rgb ink = styleColour(widget);
      bool ok = false;
      // Every colour the theme gives to text: the "on" roles, the primary and the error.
      for (Rgb role : {scheme.onBackground, scheme.onSurface, scheme.onSurfaceVariant, scheme.error, scheme.primary,
                       scheme.onPrimary, scheme.onPrimaryContainer, scheme.onSecondary, scheme.onSecondaryContainer,
                       scheme.onTertiary, scheme.onTertiaryContainer, scheme.onError, scheme.onErrorContainer,
                       scheme.onInverseSurface, scheme.secondary, scheme.tertiary, scheme.outline})
        ok = ok || closeTo(ink, role);
      report(ok, "text \"" + label->get_text() + "\" in " + colourText(ink));
      ++labels;
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
      for (auto* child : container->get_children()) walk(*child, inControl);
  };
  walk(page, false);
  report(labels > 0, "no text on the page");
  return problems;
}

// Checks `page` against `scheme`; colours still moving (a control's own transition after a theme
// change or a hover) are waited for first.
inline void expectThemeColours(Gtk::Widget& page, const ColorScheme& scheme, const std::string& where,
                               bool pixels = true) {
  std::vector<std::string> problems;
  kit::runUntil([&] { return (problems = themeColourProblems(page, scheme, pixels)).empty(); }, 2000);
  for (const auto& problem : problems) ADD_FAILURE() << where << ": " << problem;
}

// Writes the drawing of `page` over black as <build>/<folder>/<name>.png, for review.
inline void writeShot(Gtk::Widget& page, const std::string& folder, const std::string& name) {
  const char* build = std::getenv("BRELO_BUILD_DIR");
  const std::filesystem::path dir = std::filesystem::path(build ? build : ".") / folder;
  std::filesystem::create_directories(dir);
  drawOverBlack(page)->write_to_png((dir / (name + ".png")).string());
}

}  // namespace brelo::testing
