#include "kit/window_layers.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include "kit/main_loop.h"

namespace brelo::kit {

namespace {

WindowLayers* currentLayers = nullptr;

const char* kKitCss = R"(
.kit-barrier { background-color: rgba(0, 0, 0, 0.54); }
.kit-dialog { background-color: @theme_base_color; border-radius: 28px; }
.kit-sheet { background-color: @theme_base_color; border-radius: 28px 28px 0 0; }
.kit-sheet-handle { background-color: alpha(@theme_fg_color, 0.4); border-radius: 2px; }
.kit-snack { background-color: #323232; color: #ffffff; border-radius: 4px; }
)";

}  // namespace

void installKitStyle() {
  static bool installed = false;
  if (installed) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kKitCss);
  // Just below the application's own priority, so the theme can restyle every class.
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 10);
  installed = true;
}

Slot::Slot() {
  set_no_show_all(true);
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_FILL);
  hide();
}

Slot::~Slot() {
  if (_content) remove(*_content);
}

void Slot::set(std::unique_ptr<Gtk::Widget> content) {
  clear();
  if (!content) return;
  _content = std::move(content);
  pack_start(*_content, true, true);
  _content->show();
  show();
}

void Slot::clear() {
  if (!_content) return;
  remove(*_content);
  hide();
  // Destroyed on the next turn: the clearing code may be a handler of the content.
  std::shared_ptr<Gtk::Widget> old(std::move(_content));
  postToMain([old]() mutable { old.reset(); });
}

WindowLayers::WindowLayers(std::unique_ptr<Gtk::Widget> homePage) : _navigator(std::move(homePage)) {
  installKitStyle();
  add(_navigator);
  _navigator.show();
  add_overlay(_callSlot);
  set_overlay_pass_through(_callSlot, true);
  add_overlay(_liveSlot);
  set_overlay_pass_through(_liveSlot, false);
  currentLayers = this;
  Navigator::setRoot(&_navigator);
}

WindowLayers::~WindowLayers() {
  _keys.disconnect();
  _buttons.disconnect();
  if (currentLayers == this) currentLayers = nullptr;
  if (Navigator::root() == &_navigator) Navigator::setRoot(nullptr);
}

WindowLayers* WindowLayers::current() { return currentLayers; }

namespace {

bool isBackKey(const GdkEventKey* event) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  return (event->keyval == GDK_KEY_Escape && mods == 0) || (event->keyval == GDK_KEY_Left && mods == GDK_MOD1_MASK) ||
         event->keyval == GDK_KEY_Back;
}

}  // namespace

void WindowLayers::attachTo(Gtk::Container& host) {
  _routing = true;
  set_hexpand(true);
  set_vexpand(true);
  host.add(*this);
  show();
  followWindow();
}

void WindowLayers::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Overlay::on_hierarchy_changed(previousToplevel);
  if (_routing) followWindow();
}

void WindowLayers::followWindow() {
  Gtk::Widget* top = get_toplevel();
  auto* window = top && top->get_is_toplevel() ? dynamic_cast<Gtk::Window*>(top) : nullptr;
  if (window == _window) return;
  _keys.disconnect();
  _buttons.disconnect();
  _window = window;
  if (!window) return;
  // Connected after the window's own handling, which offers a key to the focused widget and
  // then to each widget holding it: only what none of them took reaches us.
  _keys = window->signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        if (!isBackKey(event) || !_window) return false;
        Gtk::Widget* focus = _window->get_focus();
        if (focus && !concernsLayers(focus)) return false;
        return onBack(focus);
      },
      true);
  window->add_events(Gdk::BUTTON_PRESS_MASK);
  _buttons = window->signal_button_press_event().connect(
      [this](GdkEventButton* event) {
        if (event->type != GDK_BUTTON_PRESS || event->button != 8 || !_window) return false;
        GtkWidget* target = gtk_get_event_widget(reinterpret_cast<GdkEvent*>(event));
        if (target && !concernsLayers(Glib::wrap(target))) return false;
        return onBack(_window->get_focus());
      },
      true);
}

bool WindowLayers::concernsLayers(const Gtk::Widget* widget) const {
  if (!widget) return false;
  return widget == this || widget->is_ancestor(const_cast<WindowLayers&>(*this)) ||
         is_ancestor(const_cast<Gtk::Widget&>(*widget));
}

bool WindowLayers::onBack(Gtk::Widget* focus) {
  // A live show handles its own keys; nothing beneath it reacts.
  if (!_liveSlot.empty()) return false;
  Navigator* navigator = nullptr;
  // The focus inside the layers picks its navigator; on a widget holding them, or nowhere,
  // the root one answers.
  if (focus && focus != this && focus->is_ancestor(*this)) navigator = Navigator::of(*focus);
  if (!navigator) navigator = &_navigator;
  try {
    return navigator->maybePop();
  } catch (...) {
    // A screen's willPop failed: report it here, never through GTK's event dispatch.
    detail::reportUncaught(std::current_exception(), "back");
    return true;
  }
}

}  // namespace brelo::kit
