/*
 * Runs the home page and its start-up work. `build` draws the page from `_crypto`, `_release` and
 * `_ownProfile`; the tasks started in the constructor fill these in and call `rebuild` to show the
 * change. The room list is the exception: it belongs to the screen and moves from the old page to
 * the new one. Actions outside the page go through the functions of `HomeServices`, which are
 * tested before use: an empty one skips its step or greys out its button.
 */
#include "screens/home_screen.h"

#include <gtkmm.h>

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/log.h"
#include "screens/chat/chat_parts.h"
#include "screens/chat/chat_screen.h"
#include "screens/home_room_list.h"
#include "screens/security_screen.h"
#include "screens/update_screen.h"
#include "services/keys/recovery_key_helper.h"
#include "services/local_store/local_store.h"
#include "services/push/push_service.h"
#include "services/session/matrix_service.h"
#include "views/brelo_logo.h"
#include "views/mxc_avatar.h"
#include "views/pelsot_backdrop.h"
#include "views/pelsot_icon.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;

// The screen's content over the mascot backdrop; owns the page the backdrop wraps.
class Backdropped : public Gtk::Box {
 public:
  // `pack_start` does not own the backdrop here: both it and the page are members of this box.
  explicit Backdropped(std::unique_ptr<Gtk::Widget> page)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _page(std::move(page)), _backdrop(*_page) {
    pack_start(_backdrop, Gtk::PACK_EXPAND_WIDGET);
    _backdrop.show();
  }

 private:
  // Must stay declared before `_backdrop`: members are initialised in this order and destroyed in
  // reverse, so the page exists before the backdrop that refers to it and outlives it.
  std::unique_ptr<Gtk::Widget> _page;
  PelsotBackdrop _backdrop;
};

// A banner: an icon, a text that wraps, and its buttons.
Gtk::Box* banner(const char* name, const char* iconName, const std::string& text) {
  // The box is managed, so the container it ends up in owns it. Callers pack their buttons after
  // the text, which takes the free width.
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  box->set_name(name);
  box->get_style_context()->add_class("banner");
  box->set_border_width(12);
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_line_wrap(true);
  label->set_xalign(0);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  return box;
}

Gtk::Button* textButton(const std::string& text, const char* name) {
  auto* button = Gtk::manage(new Gtk::Button(text));
  button->set_name(name);
  button->get_style_context()->add_class("text");
  button->set_valign(Gtk::ALIGN_CENTER);
  return button;
}

// The own user's name for the avatar: the display name, else the local part of the id.
std::string ownName(const std::optional<matrix::Profile>& profile, const std::string& userId) {
  if (profile && !profile->displayName.empty()) return profile->displayName;
  // For "@bob:host" the colon is at 4, so three characters are taken from place 1: "bob". An id
  // without a colon gives all that follows the "@", since `npos - 1` is still longer than any
  // string.
  if (userId.size() > 1 && userId[0] == '@') return userId.substr(1, userId.find(':') - 1);
  return "";
}

}  // namespace

// The functions for the running application. Two of them capture `session` by reference, so it
// must outlive the services and the screen that holds them.
HomeServices HomeServices::standard(MatrixService& session) {
  HomeServices services;
  services.openSecurity = [&session](kit::Navigator& nav, bool mandatory, bool checkMode) -> kit::Task<void> {
    // `SecurityScreen` takes `checkMode` before `mandatory`, the reverse of this function's own
    // order; both are booleans, so a mix-up would compile.
    auto screen = std::make_unique<SecurityScreen>(session, checkMode, mandatory);
    // The page's answer is dropped. `_openSecurity` asks the session for the real state afterwards
    // instead.
    co_await nav.push<bool>(std::move(screen));
  };
  services.shouldRemindKey = [] { return RecoveryKeyHelper::shouldRemind(); };
  services.shouldRemindBackup = [] { return LocalStore::instance().shouldRemind(); };
  services.markBackupReminded = [] { return LocalStore::instance().markReminded(); };
  services.keptCount = [] { return LocalStore::instance().count(); };
  services.ensurePushRegistered = [] { return PushService::instance().ensureRegistered(); };
  services.checkUpdateQuietly = [] { return UpdateService::instance().checkQuietly(); };
  services.lastFoundRelease = [] { return UpdateService::instance().lastStable(); };
  services.updateScreen = [] { return std::make_unique<UpdateScreen>(); };
  // Opening a chat is not awaited: the click handler returns at once and nothing here needs the
  // chat's result.
  services.openRoom = [&session](kit::Navigator& nav, const std::string& roomId) {
    (void)nav.push(makeChatScreen(session, roomId));
  };
  return services;
}

RoomsScreen::RoomsScreen(MatrixService& session, HomeServices services, kit::Clock* clock)
    : _session(session), _clock(clock), _services(std::move(services)) {
  set_name("brelo-home-place");
  // Must exist before the first `rebuild`, since `build` places it in the page.
  _rooms = std::make_unique<HomeRoomList>(session);
  if (_services.openRoom) {
    // The navigator is looked up at the click, and a click without one does nothing.
    _rooms->onOpen = [this](const std::string& roomId) {
      if (kit::Navigator* nav = navigator()) _services.openRoom(*nav, roomId);
    };
  }
  // Draws the page before any task has answered. `_crypto` and `_release` hold nothing yet, so no
  // banner shows.
  rebuild();
  // The start-up chain: these four side by side, then the reminders after four seconds.
  start(_checkCrypto(true), "accueil : chiffrement");
  start(_setupPush(), "accueil : notifications");
  start(_specialRooms(), "accueil : perchoirs");
  start(_checkUpdate(), "accueil : mise à jour");
  start(_reminders(), "accueil : rappels");
  start(_fetchOwnProfile(), "accueil : profil");
}

RoomsScreen::~RoomsScreen() = default;

// Without a clock of its own the screen asks for the current one at each call, so a clock replaced
// later is followed.
kit::Clock& RoomsScreen::clock() const { return _clock ? *_clock : kit::Clock::current(); }

// Reads the encryption state and redraws the page. `firstCheck` marks the start-up run, which
// alone counts down `_chainSteps` and may force the security page open. A failed read leaves
// `state` empty, which is kept apart from a state that says not connected.
kit::Task<void> RoomsScreen::_checkCrypto(bool firstCheck) {
  std::optional<MatrixService::CryptoState> state;
  try {
    state = co_await _session.cryptoState();
  } catch (const std::exception& e) {
    matrix::log(matrix::LogLevel::Warning, std::string("Vérification du chiffrement impossible : ") + e.what());
  }
  // Counted down before the security page may open, so the start-up chain does not wait for the
  // user to close it.
  if (firstCheck) --_chainSteps;
  // Any error counts as not connected, and forces no screen.
  _crypto = state && state->connected;
  ++_cryptoChecks;
  rebuild();
  // Needs a real answer of not connected: after an error the seal banner shows, but the user is
  // not sent to another page.
  if (firstCheck && state && !state->connected && _services.openSecurity) co_await _openSecurity(true);
}

kit::Task<void> RoomsScreen::_openSecurity(bool mandatory) {
  kit::Navigator* nav = navigator();
  if (!nav || !_services.openSecurity) co_return;
  co_await _services.openSecurity(*nav, mandatory, false);
  // The state is read again however the page was closed, so the seal button and the banner follow
  // what was really done there.
  co_await _checkCrypto();
}

// The step counts as done whether registration worked, failed or had no service to call; a failure
// is logged and the page goes on.
kit::Task<void> RoomsScreen::_setupPush() {
  std::string failure;
  try {
    if (_services.ensurePushRegistered) co_await _services.ensurePushRegistered();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) matrix::log(matrix::LogLevel::Warning, "Notifications indisponibles : " + failure);
  --_chainSteps;
}

kit::Task<void> RoomsScreen::_specialRooms() {
  std::string failure;
  try {
    // One after the other: an exception in one call skips those after it, goes to the log, and
    // still lets the list be rebuilt below.
    co_await _session.ensureVillage();
    co_await _session.ensureNest();
    co_await _session.ensureFeedbackRoom();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) matrix::log(matrix::LogLevel::Warning, "Bureau des réclamations introuvable : " + failure);
  --_chainSteps;
  // The nest and the claims room now show with their own titles and icons.
  _rooms->rebuild();
}

kit::Task<void> RoomsScreen::_checkUpdate() {
  std::optional<AppRelease> release;
  // The update service logs its own failures and answers none.
  if (_services.checkUpdateQuietly) release = co_await _services.checkUpdateQuietly();
  --_chainSteps;
  // The page is redrawn when there is a release to announce; otherwise nothing on it has changed.
  if (release) {
    _release = std::move(release);
    rebuild();
  }
}

kit::Task<void> RoomsScreen::_reminders() {
  // Waits on the screen's clock, so a clock given to the constructor decides when the reminders
  // come.
  co_await kit::sleepFor(4s, clock());
  // The full-screen call permission is a question only phones ask: the desktop's system channel
  // answers nothing to it, so no dialog is shown here.
  co_await _remindKey();
  // Starts once the key reminder has been answered and any page it opened has closed, so the two
  // dialogs do not pile up. `_remindersDone` turns true after both.
  co_await _remindBackup();
  _remindersDone = true;
}

// Asks whether the recovery key is still at hand. The dialog's two buttons close it with a
// boolean, and the coroutine resumes with that answer.
kit::Task<void> RoomsScreen::_remindKey() {
  if (!_services.shouldRemindKey || !co_await _services.shouldRemindKey()) co_return;
  // Looked up after the wait for `shouldRemindKey`, because the screen's place may have changed
  // meanwhile.
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  auto body = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  body->set_name("brelo-key-reminder");
  body->get_style_context()->add_class("dialog-card");
  body->set_border_width(24);
  auto* title = Gtk::manage(new Gtk::Label(tr("Ta clé de récupération 🔑")));
  title->get_style_context()->add_class("title-large");
  title->set_xalign(0);
  auto* text = Gtk::manage(new Gtk::Label(tr(
      "Il y a quelques jours, tu as forgé ta clé de récupération. L’as-tu bien rangée ? Vérifions-le en 10 secondes : "
      "c’est elle qui sauve tes missives si tu perds ce téléphone.")));
  text->set_line_wrap(true);
  text->set_max_width_chars(48);
  text->set_xalign(0);
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  buttons->set_halign(Gtk::ALIGN_END);
  auto* later = textButton(tr("Plus tard"), "brelo-key-reminder-later");
  auto* check = textButton(tr("Vérifier"), "brelo-key-reminder-check");
  // `body` is moved into the dialog below, so the handlers keep a plain pointer to it. It stays
  // valid for them because the buttons they belong to are inside that box.
  Gtk::Box* raw = body.get();
  later->signal_clicked().connect([raw] { kit::Navigator::of(*raw)->pop(false); });
  check->signal_clicked().connect([raw] { kit::Navigator::of(*raw)->pop(true); });
  buttons->pack_start(*later, Gtk::PACK_SHRINK);
  buttons->pack_start(*check, Gtk::PACK_SHRINK);
  body->pack_start(*title, Gtk::PACK_SHRINK);
  body->pack_start(*text, Gtk::PACK_SHRINK);
  body->pack_start(*buttons, Gtk::PACK_SHRINK);
  body->show_all();
  // Gives true for "Vérifier", false for "Plus tard" and no value for a dismissal. True opens the
  // security page directly, not mandatory and in check mode, without going through
  // `_openSecurity`.
  std::optional<bool> answer = co_await nav->showDialog<bool>(std::move(body));
  // Dismissed counts as "Plus tard".
  if (answer.value_or(false) && _services.openSecurity) co_await _services.openSecurity(*nav, false, true);
}

// Reminds of an old backup, with the number of attachments kept. It follows the same pattern as
// the key reminder, but also records that it was shown.
kit::Task<void> RoomsScreen::_remindBackup() {
  if (!_services.shouldRemindBackup || !co_await _services.shouldRemindBackup()) co_return;
  // Noted before it shows: a reminder put aside comes back a week later at the earliest.
  if (_services.markBackupReminded) co_await _services.markBackupReminded();
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  // Read just before the dialog is made, after the waits above, so the text gives the present
  // number; without the service it says 0.
  const std::size_t count = _services.keptCount ? _services.keptCount() : 0;
  auto body = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  body->set_name("brelo-backup-reminder");
  body->get_style_context()->add_class("dialog-card");
  body->set_border_width(24);
  auto* title = Gtk::manage(new Gtk::Label(tr("Penser à la sauvegarde 📦")));
  title->get_style_context()->add_class("title-large");
  title->set_xalign(0);
  auto* text = Gtk::manage(new Gtk::Label(
      tr("Tu gardes {count} pièces jointes sur ce téléphone, et ta dernière sauvegarde date de plus d’un mois. En "
         "cas de perte du téléphone, ils seraient perdus.",
         {{"count", static_cast<std::int64_t>(count)}})));
  text->set_line_wrap(true);
  text->set_max_width_chars(48);
  text->set_xalign(0);
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  buttons->set_halign(Gtk::ALIGN_END);
  auto* later = textButton(tr("Plus tard"), "brelo-backup-reminder-later");
  auto* save = textButton(tr("Sauvegarder"), "brelo-backup-reminder-save");
  // The backup page is not built yet: until it is, the reminder only reminds.
  save->set_sensitive(static_cast<bool>(_services.backupScreen));
  // As in the key reminder, the box has moved into the dialog by the time a button is clicked,
  // hence the plain pointer.
  Gtk::Box* raw = body.get();
  later->signal_clicked().connect([raw] { kit::Navigator::of(*raw)->pop(false); });
  save->signal_clicked().connect([raw] { kit::Navigator::of(*raw)->pop(true); });
  buttons->pack_start(*later, Gtk::PACK_SHRINK);
  buttons->pack_start(*save, Gtk::PACK_SHRINK);
  body->pack_start(*title, Gtk::PACK_SHRINK);
  body->pack_start(*text, Gtk::PACK_SHRINK);
  body->pack_start(*buttons, Gtk::PACK_SHRINK);
  body->show_all();
  std::optional<bool> answer = co_await nav->showDialog<bool>(std::move(body));
  // Both conditions count: an accepted reminder opens the backup page if there is a function to
  // make one.
  if (answer.value_or(false) && _services.backupScreen) co_await nav->push<bool>(_services.backupScreen());
}

kit::Task<void> RoomsScreen::_openUpdate() {
  kit::Navigator* nav = navigator();
  if (!nav || !_services.updateScreen) co_return;
  co_await nav->push<bool>(_services.updateScreen());
  // The update page may have searched again, so the service's latest find replaces the old one. No
  // release found makes the banner go away at the rebuild.
  _release = _services.lastFoundRelease ? _services.lastFoundRelease() : std::nullopt;
  rebuild();
}

kit::Task<void> RoomsScreen::_fetchOwnProfile() {
  matrix::Client& client = _session.client();
  // Without a session there is no user to ask about, and the avatar keeps the name taken from the
  // id.
  if (!client.isLoggedIn()) co_return;
  try {
    _ownProfile = co_await client.getProfile(client.userId());
  } catch (const std::exception&) {
    // Without a profile the avatar shows the local part's initial.
    co_return;
  }
  // Redraws the bar, where the profile button reads the new name and picture.
  rebuild();
}

// Builds the top bar afresh for each `build`, from `_ownProfile` and `_crypto` as they are now.
// The widgets inside are managed and go with the bar.
std::unique_ptr<Gtk::Widget> RoomsScreen::appBar() {
  auto bar = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  bar->set_name("brelo-home-bar");
  bar->set_border_width(8);
  auto* title = Gtk::manage(new Gtk::Label("Brelo"));
  title->get_style_context()->add_class("title");
  bar->pack_start(*Gtk::manage(new BreloLogo(32)), Gtk::PACK_SHRINK);
  bar->pack_start(*title, Gtk::PACK_SHRINK);

  // Until the profile screen exists, who is signed in and the logout stay in the bar.
  auto* logout = Gtk::manage(new Gtk::Button(tr("Se déconnecter")));
  logout->set_name("brelo-logout");
  logout->get_style_context()->add_class("text");
  logout->set_valign(Gtk::ALIGN_CENTER);
  logout->signal_clicked().connect([this, logout] {
    // Greyed out before the logout starts, so a second click cannot start another.
    logout->set_sensitive(false);
    // The session tells the root view, which replaces this page.
    kit::spawn(_session.logout(), "déconnexion");
  });
  auto* user = Gtk::manage(new Gtk::Label(_session.client().userId()));
  user->set_name("brelo-home-user");
  user->set_selectable(true);
  // Selectable with the pointer, but never where the focus lands when a page closes over the
  // home (it would show the whole id selected).
  user->set_can_focus(false);
  user->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  user->get_style_context()->add_class("on-surface-variant");

  // The profile button: the own avatar.
  auto* profile = Gtk::manage(new Gtk::Button());
  profile->set_name("brelo-profile-button");
  profile->set_relief(Gtk::RELIEF_NONE);
  profile->set_tooltip_text(tr("Mon profil"));
  std::optional<std::string> avatarUrl;
  // An empty address is turned into no address, so that the avatar is told there is no picture.
  if (_ownProfile && !_ownProfile->avatarUrl.empty()) avatarUrl = _ownProfile->avatarUrl;
  profile->add(*Gtk::manage(new MxcAvatar(_session.client(), avatarUrl, ownName(_ownProfile, _session.client().userId()),
                                          16, false, false)));
  profile->set_sensitive(false);  // the profile screen does not exist yet

  // The seal button: the sealed mascot once the identity is connected, else a shield with a
  // question mark.
  auto* seal = Gtk::manage(new Gtk::Button());
  seal->set_name("brelo-seal-button");
  seal->set_relief(Gtk::RELIEF_NONE);
  seal->set_tooltip_text(tr("Sceau des missives"));
  // A state not read yet looks like one not connected here: both give the shield. The banner in
  // `build` does tell them apart.
  if (_crypto.value_or(false)) {
    seal->add(*Gtk::manage(new PelsotIcon(PelsotPose::sealed, 28)));
  } else {
    auto* shield = Gtk::manage(new Gtk::Image());
    shield->set_from_icon_name("security-low-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
    seal->add(*shield);
  }
  seal->set_sensitive(bool(_services.openSecurity));
  seal->signal_clicked().connect([this] { start(_openSecurity(), "accueil : sceau"); });

  // `pack_end` fills from the right edge, so the order on screen is the reverse of these lines:
  // user, logout, seal, profile.
  bar->pack_end(*profile, Gtk::PACK_SHRINK);
  bar->pack_end(*seal, Gtk::PACK_SHRINK);
  bar->pack_end(*logout, Gtk::PACK_SHRINK);
  bar->pack_end(*user, Gtk::PACK_SHRINK);
  return bar;
}

// Needs `_release` to hold a value, since the text reads its version; `build` checks this before
// the call.
std::unique_ptr<Gtk::Widget> RoomsScreen::updateBanner() {
  Gtk::Box* box = banner("brelo-update-banner", "software-update-available-symbolic",
                         tr("🕊️ La version {version} de Brelo est arrivée !", {{"version", _release->version}}));
  auto* later = textButton(tr("Plus tard"), "brelo-update-later");
  auto* update = textButton(tr("Mettre à jour"), "brelo-update-now");
  later->signal_clicked().connect([this] {
    // Hidden until the state is created again.
    _release.reset();
    // Asked for through `scheduleRebuild`: this handler runs inside a button of the very banner
    // that the new page leaves out.
    scheduleRebuild();
  });
  update->signal_clicked().connect([this] { start(_openUpdate(), "accueil : mise à jour"); });
  box->pack_start(*later, Gtk::PACK_SHRINK);
  box->pack_start(*update, Gtk::PACK_SHRINK);
  // The pointer just carries the box to `build`, which releases it into the page. Kept any longer,
  // it would compete with the container for ownership of a managed widget.
  return std::unique_ptr<Gtk::Widget>(box);
}

std::unique_ptr<Gtk::Widget> RoomsScreen::sealBanner() {
  Gtk::Box* box = banner("brelo-seal-banner", "changes-prevent-symbolic",
                         tr("Scelle tes missives : configure le chiffrement pour lire tes messages."));
  auto* seal = textButton(tr("Sceller"), "brelo-seal-now");
  // Without a security service the banner still explains the situation, but its button is greyed
  // out.
  seal->set_sensitive(bool(_services.openSecurity));
  seal->signal_clicked().connect([this] { start(_openSecurity(), "accueil : sceau"); });
  box->pack_start(*seal, Gtk::PACK_SHRINK);
  return std::unique_ptr<Gtk::Widget>(box);
}

// Makes the whole page anew: bar, banners, then the room list under the floating button. It can
// run many times, so what must last between runs lives in the screen's members.
std::unique_ptr<Gtk::Widget> RoomsScreen::build() {
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  page->set_name("brelo-home-page");
  auto bar = appBar();
  // Released from its pointer and managed, the bar now belongs to the page; the banners are handed
  // over in the same way.
  page->pack_start(*Gtk::manage(bar.release()), Gtk::PACK_SHRINK);
  if (_release) page->pack_start(*Gtk::manage(updateBanner().release()), Gtk::PACK_SHRINK);
  // Compares an optional: true when it holds false, but not when it is empty. The banner thus
  // waits for the first check instead of flashing at start-up.
  if (_crypto == false) page->pack_start(*Gtk::manage(sealBanner().release()), Gtk::PACK_SHRINK);

  // The list with the floating button over its bottom right corner.
  auto* overlay = Gtk::manage(new Gtk::Overlay());
  // A GTK widget has one parent, so the list must leave the previous page's overlay before it
  // joins this one. Removing it does not destroy it, as `_rooms` owns it.
  if (Gtk::Container* parent = _rooms->get_parent()) parent->remove(*_rooms);
  overlay->add(*_rooms);
  auto* fab = Gtk::manage(new Gtk::Button());
  fab->set_name("brelo-new-conversation");
  fab->get_style_context()->add_class("fab");
  fab->set_tooltip_text(tr("Nouvelle discussion"));
  fab->add(*Gtk::manage(new PelsotIcon(PelsotPose::newMessage, 56)));
  fab->set_halign(Gtk::ALIGN_END);
  fab->set_valign(Gtk::ALIGN_END);
  fab->set_margin_end(16);
  fab->set_margin_bottom(16);
  // Greyed out without a `newConversation` service; the handler tests it again, along with the
  // navigator.
  fab->set_sensitive(bool(_services.newConversation));
  fab->signal_clicked().connect([this] {
    if (kit::Navigator* nav = navigator(); nav && _services.newConversation)
      start(_services.newConversation(*nav), "accueil : nouvelle discussion");
  });
  overlay->add_overlay(*fab);
  page->pack_start(*overlay, Gtk::PACK_EXPAND_WIDGET);
  // Goes down into the room list too, so it comes before the list's `rebuild`, which chooses the
  // visible stack page again.
  page->show_all();
  // The list is rebuilt with the screen.
  _rooms->rebuild();
  // The wrapper takes the page over, so the caller holds a single widget that owns both the page
  // and its backdrop.
  return std::make_unique<Backdropped>(std::move(page));
}

}  // namespace brelo
