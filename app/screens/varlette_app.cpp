#include "screens/varlette_app.h"

#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "kit/navigator.h"
#include "l10n/langue.h"
#include "l10n/tr.h"
#include "views/brelo_logo.h"
#include "views/pelsot_backdrop.h"
#include "views/text_prompt.h"

namespace brelo {

namespace {

// The logged-out page; owns its content so the backdrop's scaffold lives as long as it.
class LoggedOutHome : public Gtk::Box {
 public:
  LoggedOutHome() : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _backdrop(_page) {
    set_name("brelo-home");
    _title.set_text("Brelo");
    _title.set_name("brelo-root-title");
    _title.get_style_context()->add_class("headline");
    _page.set_halign(Gtk::ALIGN_CENTER);
    _page.set_valign(Gtk::ALIGN_CENTER);
    _page.pack_start(_logo, Gtk::PACK_SHRINK);
    _page.pack_start(_title, Gtk::PACK_SHRINK);
    pack_start(_backdrop, Gtk::PACK_EXPAND_WIDGET);
    show_all_children();
  }

 private:
  Gtk::Box _page{Gtk::ORIENTATION_VERTICAL, 16};
  BreloLogo _logo{120};
  Gtk::Label _title;
  PelsotBackdrop _backdrop;
};

}  // namespace

std::unique_ptr<Gtk::Widget> loggedOutHome() { return std::make_unique<LoggedOutHome>(); }

VarletteApp::VarletteApp() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_name("brelo-root");
  _homeLanguage = Langue::current().value();
  _layers = std::make_unique<kit::WindowLayers>(loggedOutHome());
  pack_start(*_layers, Gtk::PACK_EXPAND_WIDGET);
  _layers->show();
  _language = Langue::current().addListener([this] { _rebuildHome(); });
}

VarletteApp::~VarletteApp() { _keys.disconnect(); }

void VarletteApp::_rebuildHome() {
  _homeLanguage = Langue::current().value();
  _layers->navigator().setFirstPage(loggedOutHome());
}

void VarletteApp::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  // The layers sit in the runner's window rather than being the window's child, so the back
  // keys (Escape, Alt+Left, Back) are routed here: to the navigator that holds the focus.
  _keys.disconnect();
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    _keys = window->signal_key_press_event().connect(sigc::mem_fun(*this, &VarletteApp::_onKey), false);
  }
}

bool VarletteApp::_onKey(GdkEventKey* event) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool back = (event->keyval == GDK_KEY_Escape && mods == 0) ||
                    (event->keyval == GDK_KEY_Left && mods == GDK_MOD1_MASK) || event->keyval == GDK_KEY_Back;
  if (!back || !_layers->liveSlot().empty()) return false;
  kit::Navigator* navigator = nullptr;
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    if (auto* focus = window->get_focus()) navigator = kit::Navigator::of(*focus);
  }
  if (!navigator) navigator = &_layers->navigator();
  return navigator->maybePop();
}

kit::Task<std::optional<std::string>> askPassword() {
  kit::Navigator* navigator = kit::Navigator::root();
  if (!navigator) co_return std::nullopt;
  AskTextOptions options;
  options.label = tr("Mot de passe");
  options.helper = tr("Nécessaire pour sceller tes missives");
  options.obscure = true;
  options.barrierDismissible = false;
  auto answer = co_await askText(*navigator, tr("Le colombophile vérifie ton identité"), tr("Valider"), options);
  if (!answer || answer->empty()) co_return std::nullopt;
  co_return answer;
}

}  // namespace brelo
