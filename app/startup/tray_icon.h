#pragma once
// The tray icon and its menu: a StatusNotifierItem of our own over D-Bus (interface
// org.kde.StatusNotifierItem at /StatusNotifierItem, registered with the desktop's
// org.kde.StatusNotifierWatcher, again whenever a watcher appears), with its menu exported as
// com.canonical.dbusmenu at /StatusNotifierItem/Menu through libdbusmenu.
//
// A primary click on the icon reaches us as the item's Activate and runs `onActivate` (the
// application shows its window); a middle click (SecondaryActivate) does what the menu's first
// item does; the tray host opens the menu itself on a secondary click.
//
// While no StatusNotifierWatcher is on the bus, the older system tray icon (GtkStatusIcon, for
// XEmbed trays) stands in, with the same primary click and the same menu on a secondary click.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brelo {

struct TrayMenuItem {
  std::string key;    // "ouvrir", "quitter"; empty for a separator
  std::string label;  // shown text; a separator has none and is disabled
};

class TrayIcon {
 public:
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";

  TrayIcon();
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Shows the icon (an absolute PNG path) with the menu. `onClick` gets the clicked item's key,
  // `onActivate` a primary click on the icon.
  void install(const std::string& iconPath, std::vector<TrayMenuItem> items,
               std::function<void(const std::string& key)> onClick, std::function<void()> onActivate = {});
  // Rebuilds the menu, for instance when the language changes.
  void setMenu(std::vector<TrayMenuItem> items);
  // Takes the icon away; the item and its menu stop being exported.
  void remove();
  bool installed() const;
  const std::vector<TrayMenuItem>& items() const { return _items; }
  // True while the older system tray icon stands in (no StatusNotifierWatcher on the bus).
  bool usesFallback() const;
  // True while something on the desktop shows the icon: a tray host registered with the
  // watcher (as the watcher says), or an XEmbed tray holding the older icon. A watcher
  // without a host, or neither protocol, shows nothing.
  bool shown() const;
  // The bus name the item is registered under (empty when not installed).
  std::string busName() const;

  struct Exported;

 private:
  std::unique_ptr<Exported> _exported;
  std::vector<TrayMenuItem> _items;
};

// The three items of the application's tray menu with the given labels.
std::vector<TrayMenuItem> applicationTrayMenu(const std::string& openLabel, const std::string& quitLabel);

}  // namespace brelo
