#pragma once
// The application's start-up in the root view that the runner hosts:
//
//   1. the toolkit binding (gtkmm) is initialised;
//   2. the desktop is prepared (window, vault with the unlock screen in passphrase mode, sealed
//      settings, temporary files);
//   3. the theme choice is loaded and applied;
//   4. the root view `VarletteApp` replaces whatever was shown (the unlock screen included);
//   5. the tray icon and menu come last ("Ouvrir Brelo", "Quitter"), and the close button from
//      then on only hides the window.
//
// Services that are not in the program yet (technical log, language, session, push, calls…)
// join this order as they land. A failed step stops the start-up: the user gets the failure
// screen (cause, log path, "Quitter") and the failure is reported as uncaught.

#include <filesystem>
#include <string>

#include "startup/app_context.h"

typedef struct _GtkWidget GtkWidget;

namespace brelo {

class GtkDesktopShell;

// Starts the application in `view` (a container the runner puts in its window). Returns at
// once; the start-up runs on the main loop. Once per process. The services are made first, in
// the application context's order (tests hand their own through `substitutes`).
void startApplication(GtkWidget* view, AppContext::Substitutes substitutes = {});

// Ends the running application in order (`DesktopStartup::quit`: calls hung up, settings written,
// temporary files removed, tray and window closed). Returns at once; nothing to do before
// `startApplication`, and a quit already under way goes on alone.
void quitApplication();

// The shell of the running application (null before `startApplication`).
GtkDesktopShell* applicationShell();

class MatrixService;
// The session object of the running application (null until the start-up created it).
MatrixService* applicationSession();

// The technical log's file, shown on the failure screen.
std::filesystem::path technicalLogPath();

// Where the tray icon's picture is written for the indicator, which wants a file.
std::filesystem::path writeTrayIcon();

}  // namespace brelo
