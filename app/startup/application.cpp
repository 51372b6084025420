#include "startup/application.h"

#include "services/calls/call_history.h"
#include "services/calls/call_service.h"

#include "l10n/langue.h"
#include "l10n/toolkit_language.h"
#include "l10n/tr.h"

#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/widget.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "kit/frame.h"
#include "kit/task.h"
#include "kit/worker.h"
#include "screens/already_registered.h"
#include "screens/device_welcome_screen.h"
#include "screens/chat/media_send.h"
#include "screens/security_screen.h"
#include "kit/navigator.h"
#include "services/games/live_show.h"
#include "services/keys/recovery_key_helper.h"
#include "services/local_store/local_store.h"
#include "services/push/push_service.h"
#include "services/session/invite_service.h"
#include "services/update/update_service.h"
#include "services/session/matrix_service.h"
#include "views/window_lifecycle.h"
#include "platform/encrypted_prefs.h"
#include "startup/app_context.h"
#include "startup/desktop_startup.h"
#include "startup/gtk_desktop_shell.h"
#include "startup/matrix_log.h"
#include "startup/startup_sequence.h"
#include "startup/temporary_files.h"
#include "platform/tech_journal.h"
#include "platform/vault.h"
#include "screens/chifoumi/chifoumi_cards.h"
#include "screens/passphrase_start_screen.h"
#include "screens/startup_failure_screen.h"
#include "screens/unlock_screen.h"
#include "screens/varlette_app.h"
#include "screens/wheel/wheel_cards.h"
#include "theme/assets.h"
#include "theme/pelsot_theme.h"
#include "theme/system_appearance.h"
#include "theme/theme_choice.h"
#include "views/permission_help.h"

namespace brelo {

namespace {

// Everything the start-up builds, for the life of the process.
struct Application {
  Application(GtkWidget* rootView, AppContext::Substitutes substitutes)
      : context(std::make_unique<AppContext>(std::move(substitutes))), view(rootView), shell(rootView) {
    // The quit destroys the window, and the view with it, while steps may still be under way.
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
  }

  // The services, made first and ended last (`end`).
  std::unique_ptr<AppContext> context;
  GtkWidget* view;  // none once destroyed
  GtkDesktopShell shell;
  std::unique_ptr<Gtk::Widget> shown;  // the whole view's one child
  kit::ListenerHandle themeListener;
  kit::ListenerHandle systemAppearanceListener;
  bool themeLoaded = false;  // before, only the unlock screen shows: it follows the desktop
  kit::ListenerHandle trayLanguageListener;
  MatrixService* session = nullptr;  // the one session object, in the context
  std::unique_ptr<AlreadyRegistered> alreadyRegistered;
  std::unique_ptr<DeviceWelcomeScreen::Listener> welcomeListener;
  std::unique_ptr<games::ChifoumiAutoReveal> chifoumiReveal;
  std::unique_ptr<WindowLifecycle> lifecycle;

  // Replaces whatever the view shows.
  void showWhole(std::unique_ptr<Gtk::Widget> widget) {
    if (!view) return;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(view))) gtk_container_remove(GTK_CONTAINER(view), child);
    gtk_container_add(GTK_CONTAINER(view), GTK_WIDGET(widget->gobj()));
    widget->show();
    shown = std::move(widget);
  }

  void applyTheme() {
    ActiveTheme::apply(brightnessOf(ThemeChoice::current().value(), ActiveTheme::systemBrightness()));
  }

  PrepareSteps prepareSteps() {
    PrepareSteps steps;
    steps.openVaultWithSystem = []() { return Vault::instance().openWithSystem(); };
    steps.showUnlock = [this](std::function<void()> unlocked) {
      // The unlock screen follows the desktop's own light or dark setting.
      ActiveTheme::apply(ActiveTheme::systemBrightness());
      showWhole(std::make_unique<UnlockScreen>(
          [](std::string passphrase) { return Vault::instance().openWithPassphrase(std::move(passphrase)); },
          std::move(unlocked)));
    };
    // The first run on a desktop whose secret store cannot hold the key: the passphrase mode.
    steps.isFirstRun = []() { return !Vault::instance().exists(); };
    steps.showPassphraseStart = [this](std::function<void()> opened) {
      ActiveTheme::apply(ActiveTheme::systemBrightness());
      showWhole(std::make_unique<PassphraseStartScreen>(
          [](std::string passphrase) { return Vault::instance().createWithPassphrase(std::move(passphrase)); },
          std::move(opened), [] { kit::spawn(DesktopStartup::instance().quit(), "quitter"); }));
    };
    steps.setLanguage = [](const std::string& language) { Langue::current().set(language); };
    steps.installSettings = [this]() -> kit::Task<void> {
      co_await EncryptedPrefs::install(Vault::instance());
      context->settingsInstalled();
    };
    return steps;
  }

  void installTray() {
    // Closing hides the window to the tray, where it can be opened again; on a desktop that
    // shows no tray icon, the window could never come back, so closing quits.
    shell.preventClose([this] {
      if (shell.tray().shown())
        shell.hide();
      else
        kit::spawn(DesktopStartup::instance().quit(), "quitter");
    });
    shell.tray().install(
        writeTrayIcon().string(), trayMenu(),
        [](const std::string& key) {
          if (key == "ouvrir") kit::spawn(DesktopStartup::instance().showWindow(), "ouvrir");
          if (key == "quitter") kit::spawn(DesktopStartup::instance().quit(), "quitter");
        },
        // A primary click on the icon shows the window.
        [] { kit::spawn(DesktopStartup::instance().showWindow(), "ouvrir"); });
    // The labels follow the language.
    trayLanguageListener = Langue::current().addListener([this] { shell.tray().setMenu(trayMenu()); });
  }

  kit::Task<void> createSession() {
    session = &context->adoptSession(co_await MatrixService::create());
    session->onAskPassword = []() { return askPassword(); };
  }

  // The push service: notifications, the main port, the relay; the update service's hooks.
  kit::Task<void> startPush() {
    PushService& push = PushService::instance();
    // Opening the room itself comes with the conversation screen; the window comes to the front.
    push.openRoomCallback = [](std::string) { kit::spawn(DesktopStartup::instance().showWindow(), "ouvrir"); };
    session->unregisterPush = []() { return PushService::instance().unregister(); };
    UpdateService::Settings& update = UpdateService::instance().settings();
    update.tempFolder = [] { return privateTempDir(); };
    RecoveryKeyHelper::tempFolder = [] { return privateTempDir(); };
    update.quit = []() { return DesktopStartup::instance().quit(); };
    // Notifications shown before a restart keep their ids while the desktop session lasts.
    try {
      push.notifications().setStateFile(privateTempDir() / "notifications-affichees");
    } catch (const std::exception&) {
      // No private folder: the ids then last as long as the process.
    }
    co_await push.init(*session);
  }

  // Online exactly while the window is in front; the desktop's system channel answers that the
  // session is never locked, so the lock does not enter here yet.
  kit::Task<void> updatePresence(bool resumed) { co_await session->setVisible(resumed); }

  void startSessionServices() {
    // The new-device welcome: requests of the user's other devices open it on the window's
    // navigator; the security screen opens it on a new device.
    welcomeListener = DeviceWelcomeScreen::listen(*session, [] { return kit::Navigator::root(); });
    SecurityScreen::askWelcome = [](MatrixService& s, Gtk::Widget& caller) {
      return DeviceWelcomeScreen::askWelcome(caller, s);
    };
    // The live replay of friends' fresh game moments, not awaited: a friend's spin, a challenge
    // to me, the answer to my challenge.
    games::LiveShow& live = games::LiveShow::instance();
    live.clearReplays();
    live.addReplay(wheel::wheelSpinReplay());
    live.addReplay(chifoumi::chifoumiChallengeReplay());
    live.addReplay(chifoumi::chifoumiPlayReplay());
    kit::spawn(live.init(session->client()), "spectacle");
    // This device opens the seal of its chifoumi challenges once they are answered.
    chifoumiReveal = std::make_unique<games::ChifoumiAutoReveal>(session->client(), games::ChifoumiSeals::instance());
    // The kept attachments: the index opened and received attachments kept, not awaited; backup
    // zips go to the private temporary folder.
    LocalStore::instance().setTempFolder([] { return privateTempDir(); });
    // Pictures pasted into a conversation are written to "colles" there before they are sent.
    Colles::root = [] { return privateTempDir(); };
    kit::spawn(LocalStore::instance().init(session->client()), "colis");
    session->watchGrownDirectChats();
    startCalls();
    // Invitation links: a logged-in user is told there is nothing to do; the login screen takes
    // the code otherwise.
    alreadyRegistered = std::make_unique<AlreadyRegistered>(InviteService::instance().pendingCode,
                                                            [this] { return session->isLoggedIn(); });
    InviteService::instance().init();
    lifecycle = std::make_unique<WindowLifecycle>(view, [this](Lifecycle state) {
      // Told from inside its constructor too, so the state comes with the call.
      PushService::instance().foreground = state == Lifecycle::resumed;
      games::LiveShow::instance().foreground = state == Lifecycle::resumed;
      if (state == Lifecycle::resumed) kit::spawn(updatePresence(true), "présence");
      if (state != Lifecycle::resumed) kit::spawn(session->setVisible(false), "présence");
    });
    kit::spawn(
        [this]() -> kit::Task<void> {
          if (Gtk::Widget* widget = Glib::wrap(view)) co_await kit::afterNextFrame(*widget);
          co_await updatePresence(lifecycle->state() == Lifecycle::resumed);
        },
        "présence");
  }

  // One-to-one calls: the call layer over the session's client, the call notifications of the push
  // service, and every call hung up before the program ends.
  void startCalls() {
    CallService& calls = CallService::instance();
    calls.init(session->client());
    // The call history follows the live call events (kept in the sealed preferences).
    kit::spawn(CallHistory::instance().init(session->client()), "historique des appels");
    calls.desktop.showIncomingCall = [](std::string caller, std::string roomId, bool video, std::string callId) {
      return PushService::instance().showIncomingCall(std::move(caller), std::move(roomId), video, std::move(callId));
    };
    calls.desktop.showMissedCall = [](std::string caller, std::string roomId, bool video) {
      return PushService::instance().showMissedCall(std::move(caller), std::move(roomId), video);
    };
    calls.desktop.cancelIncomingCall = [](std::string roomId) {
      return PushService::instance().cancelIncomingCall(std::move(roomId));
    };
    calls.desktop.raiseWindow = []() { return DesktopStartup::instance().showWindow(true); };
    DesktopStartup::instance().beforeQuit = []() { return CallService::instance().hangupAll(); };
  }

  static std::vector<TrayMenuItem> trayMenu() { return applicationTrayMenu(tr("Ouvrir Brelo"), tr("Quitter")); }

  void showFailure(const std::string& step, std::exception_ptr error) {
    std::string cause = tr("Étape « {etape} »", {{"etape", step}});
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      cause += " : " + std::string(e.what());
    } catch (...) {
    }
    ActiveTheme::apply(ActiveTheme::brightness());
    showWhole(std::make_unique<StartupFailureScreen>(cause, technicalLogPath().string(), [] {
      kit::spawn(DesktopStartup::instance().quit(), "quitter");
    }));
    shell.show();
  }

  // Once the main loop is over: what the start-up made around the services goes, then the
  // services in reverse order of their making.
  void end() {
    lifecycle.reset();
    welcomeListener.reset();
    alreadyRegistered.reset();
    themeListener = {};
    systemAppearanceListener = {};
    trayLanguageListener = {};
    shown.reset();
    session = nullptr;
    context.reset();
  }

  kit::Task<void> start() {
    StartupSequence sequence;
    sequence.onFailure([this](const std::string& step, std::exception_ptr error) { showFailure(step, error); });
    sequence.stopWhen([this] { return !view || DesktopStartup::instance().quitting(); });
    // A refused permission that escapes as an uncaught error is logged as a warning.
    TechJournal::setDeniedAccessCheck([](std::exception_ptr error) { return deniedAccess(error).has_value(); });
    // GTK's own texts (menus of text fields, file chooser) speak the interface's language.
    followLanguageInToolkit();
    // The desktop's light or dark preference, followed while running: by the unlock screen,
    // then by the theme mode "System".
    systemAppearanceListener = SystemAppearance::instance().changed().addListener([this] {
      if (!themeLoaded) {
        ActiveTheme::apply(ActiveTheme::systemBrightness());
      } else if (ThemeChoice::current().value() == ThemeMode::system) {
        applyTheme();
      }
    });
    sequence
        // The log's own start may fail (no application folder): the start-up goes on without it.
        .ignoringFailure("journal technique",
                         []() -> kit::Task<void> {
                           co_await TechJournal::instance().start();
                           // The Matrix layer's warnings and errors go to the log too.
                           installMatrixLogSink();
                         })
        .awaited("préparation du bureau",
                 [this]() { return DesktopStartup::instance().prepare(prepareSteps()); })
        .awaited("langue", []() { return Langue::load(); })
        .awaited("thème",
                 [this]() -> kit::Task<void> {
                   ThemeChoice::setStore({[]() { return Preferences::instance().getString("theme"); },
                                          [](std::string mode) -> kit::Task<void> {
                                            co_await Preferences::instance().setString("theme", std::move(mode));
                                          }});
                   co_await ThemeChoice::load();
                   themeLoaded = true;
                   applyTheme();
                   themeListener = ThemeChoice::current().addListener([this] { applyTheme(); });
                 })
        .awaited("session", [this]() { return createSession(); })
        .awaited("notifications", [this]() { return startPush(); })
        .started("services de la session", [this] { startSessionServices(); })
        .started("vue racine",
                 [this] { showWhole(std::make_unique<VarletteApp>(*session, InviteService::instance())); })
        .started("icône de la barre", [this] { installTray(); });
    co_await sequence.run();
  }
};

Application*& instance() {
  static Application* app = nullptr;
  return app;
}

}  // namespace

std::filesystem::path technicalLogPath() {
  if (auto file = TechJournal::instance().file()) return *file;
  try {
    return Vault::defaultDataDir() / "journal.txt";
  } catch (const std::exception&) {
    return "journal.txt";
  }
}

std::filesystem::path writeTrayIcon() {
  auto bytes = readAsset("assets/images/varlette_tray.png");
  if (!bytes) throw std::runtime_error("Icône de la barre introuvable");
  std::filesystem::path path = privateTempDir() / "varlette_tray.png";
  // Written afresh in the private folder, never through a link.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Icône de la barre impossible à écrire");
  std::size_t written = 0;
  while (written < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (written != bytes->size()) throw std::runtime_error("Icône de la barre impossible à écrire");
  return path;
}

GtkDesktopShell* applicationShell() { return instance() ? &instance()->shell : nullptr; }

void quitApplication() {
  if (!instance()) return;
  kit::spawn(DesktopStartup::instance().quit(), "quitter");
}

MatrixService* applicationSession() { return instance() ? instance()->session : nullptr; }

void startApplication(GtkWidget* view, AppContext::Substitutes substitutes) {
  if (instance()) return;
  // The program may end (SIGTERM, quit) while a worker still derives a key or opens the
  // database: OpenSSL must not tear itself down at exit under that worker's feet.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // The C++ binding of the toolkit, before any gtkmm widget is made.
  Gtk::Main::init_gtkmm_internals();
  instance() = new Application(view, std::move(substitutes));  // lives as long as the process
  instance()->context->create();
  // Once the application's main loop is over, the work still running on the worker threads ends
  // before the exit tears down the libraries it uses (a host without an application object
  // ends its workers itself); then the services end in reverse order.
  if (GApplication* application = g_application_get_default())
    g_signal_connect(application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) {
                       kit::stopWorkers();
                       instance()->end();
                     }),
                     nullptr);
  DesktopStartup::instance().setShell(&instance()->shell);
  kit::spawn(instance()->start(), "démarrage");
}

}  // namespace brelo
