#pragma once
// The tray icon and its menu, exported as a StatusNotifierItem with its menu over D-Bus
// (com.canonical.dbusmenu) by the Ayatana indicator library.

#include <functional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace brelo {

struct TrayMenuItem {
  std::string key;    // "ouvrir", "quitter"; empty for a separator
  std::string label;  // shown text; a separator has none and is disabled
};

class TrayIcon {
 public:
  TrayIcon() = default;
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Shows the icon (an absolute PNG path) with the menu; `onClick` gets the clicked item's key.
  void install(const std::string& iconPath, std::vector<TrayMenuItem> items,
               std::function<void(const std::string& key)> onClick);
  // Rebuilds the menu, for instance when the language changes.
  void setMenu(std::vector<TrayMenuItem> items);
  // Takes the icon away; the menu stops being exported.
  void remove();
  bool installed() const { return _indicator != nullptr; }
  const std::vector<TrayMenuItem>& items() const { return _items; }

 private:
  AppIndicator* _indicator = nullptr;
  GtkWidget* _menu = nullptr;
  std::vector<TrayMenuItem> _items;
  std::function<void(const std::string&)> _onClick;
};

// The three items of the application's tray menu with the given labels.
std::vector<TrayMenuItem> applicationTrayMenu(const std::string& openLabel, const std::string& quitLabel);

}  // namespace brelo
