#include "screens/varlette_app.h"

#include "screens/home_screen.h"

#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "kit/navigator.h"
#include "l10n/langue.h"
#include "l10n/tr.h"
#include "screens/login_screen.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "views/brelo_logo.h"
#include "views/live_layer.h"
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
std::unique_ptr<Gtk::Widget> homePlace(MatrixService& session) { return std::make_unique<RoomsScreen>(session); }

VarletteApp::VarletteApp() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_name("brelo-root");
  _homeLanguage = Langue::current().value();
  _layers = std::make_unique<kit::WindowLayers>(loggedOutHome());
  // The layers sit in the runner's view rather than being a window's child; the kit routes the
  // back keys of whatever window ends up holding them to the navigator that holds the focus.
  _layers->attachTo(*this);
  _live = std::make_unique<LiveLayer>(_layers->liveSlot());
  _language = Langue::current().addListener([this] { _rebuildHome(); });
}

VarletteApp::VarletteApp(MatrixService& session, InviteService& invites)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _session(&session), _invites(&invites) {
  set_name("brelo-root");
  _homeLanguage = Langue::current().value();
  _loggedIn = session.isLoggedIn();
  _layers = std::make_unique<kit::WindowLayers>(_home());
  _layers->attachTo(*this);
  // Calls show above every page; the live show covers every page, dialog and call.
  _calls = std::make_unique<calls::CallOverlay>(_layers->callSlot(), CallService::instance());
  _live = std::make_unique<LiveLayer>(_layers->liveSlot());
  _language = Langue::current().addListener([this] { _rebuildHome(); });
  // Only a change of the login state swaps the page.
  _sessionListener = session.addListener([this] {
    if (_session->isLoggedIn() == _loggedIn) return;
    _loggedIn = _session->isLoggedIn();
    _rebuildHome();
  });
}

VarletteApp::~VarletteApp() = default;

std::unique_ptr<Gtk::Widget> VarletteApp::_home() {
  if (!_session) return loggedOutHome();
  if (_loggedIn) return homePlace(*_session);
  return std::make_unique<LoginScreen>(*_session, *_invites);
}

void VarletteApp::_rebuildHome() {
  _homeLanguage = Langue::current().value();
  _layers->navigator().setFirstPage(_home());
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
