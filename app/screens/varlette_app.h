#pragma once
// The root view of the application: the window's layers (the root navigator, then the call
// slot and the live-show slot above it, so both overlays stay above every screen; the live
// show's layer draws `LiveShow`'s item there) around the
// home page. With a session, the home page is the login screen while it is logged out and the
// home screen once logged in; the page swaps
// whenever the login state changes. Without a session (tests of the layers alone) it is the
// logo and the application's name on the page backdrop. The home page is built afresh when the
// language changes. Theme changes run over 200 ms while it is shown.

#include <gtkmm/box.h>

#include <memory>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/window_layers.h"
#include "screens/calls/call_overlay.h"
#include "theme/pelsot_theme.h"

namespace brelo {

class MatrixService;
class InviteService;
class LiveLayer;

class VarletteApp : public Gtk::Box {
 public:
  VarletteApp();
  VarletteApp(MatrixService& session, InviteService& invites);
  ~VarletteApp() override;

  kit::WindowLayers& layers() { return *_layers; }
  // The home page in the language it was built for.
  const std::string& homeLanguage() const { return _homeLanguage; }

 private:
  void _rebuildHome();
  std::unique_ptr<Gtk::Widget> _home();

  ThemeAnimation _themeAnimation{*this};
  std::unique_ptr<kit::WindowLayers> _layers;
  std::unique_ptr<calls::CallOverlay> _calls;  // after the layers: it goes before them
  std::unique_ptr<LiveLayer> _live;  // after the layers: it goes first
  std::string _homeLanguage;
  kit::ListenerHandle _language;
  MatrixService* _session = nullptr;
  InviteService* _invites = nullptr;
  bool _loggedIn = false;
  kit::ListenerHandle _sessionListener;
};

// The logged-out home page: logo and name on the backdrop.
std::unique_ptr<Gtk::Widget> loggedOutHome();
// The home page of a signed-in session: the home screen (`RoomsScreen`).
std::unique_ptr<Gtk::Widget> homePlace(MatrixService& session);

// The password question of the session: asked on the root navigator, obscured, not dismissible
// by a click outside. Nothing when there is no navigator, when cancelled, or for an empty text.
kit::Task<std::optional<std::string>> askPassword();

}  // namespace brelo
