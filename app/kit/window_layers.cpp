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
  if (currentLayers == this) currentLayers = nullptr;
  if (Navigator::root() == &_navigator) Navigator::setRoot(nullptr);
}

WindowLayers* WindowLayers::current() { return currentLayers; }

void WindowLayers::attachTo(Gtk::Window& window) {
  window.add(*this);
  show();
  window.signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
        const bool back = (event->keyval == GDK_KEY_Escape && mods == 0) ||
                          (event->keyval == GDK_KEY_Left && mods == GDK_MOD1_MASK) || event->keyval == GDK_KEY_Back;
        return back && onBack();
      },
      true);
  window.add_events(Gdk::BUTTON_PRESS_MASK);
  window.signal_button_press_event().connect(
      [this](GdkEventButton* event) { return event->type == GDK_BUTTON_PRESS && event->button == 8 && onBack(); }, true);
}

bool WindowLayers::onBack() {
  // A live show handles its own keys; nothing beneath it reacts.
  if (!_liveSlot.empty()) return false;
  Navigator* navigator = nullptr;
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    if (auto* focus = window->get_focus()) navigator = Navigator::of(*focus);
  }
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
