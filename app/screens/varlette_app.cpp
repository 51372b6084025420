#include "screens/varlette_app.h"

#include <gtkmm/label.h>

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
  // The layers sit in the runner's view rather than being a window's child; the kit routes the
  // back keys of whatever window ends up holding them to the navigator that holds the focus.
  _layers->attachTo(*this);
  _language = Langue::current().addListener([this] { _rebuildHome(); });
}

VarletteApp::~VarletteApp() = default;

void VarletteApp::_rebuildHome() {
  _homeLanguage = Langue::current().value();
  _layers->navigator().setFirstPage(loggedOutHome());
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
