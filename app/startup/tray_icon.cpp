#include "startup/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>


namespace brelo {

std::vector<TrayMenuItem> applicationTrayMenu(const std::string& openLabel, const std::string& quitLabel) {
  return {{"ouvrir", openLabel}, {"", ""}, {"quitter", quitLabel}};
}

TrayIcon::~TrayIcon() { remove(); }

namespace {

// Each menu item carries its key and the icon's click handler; a click hands the key over.
void onItemActivated(GtkMenuItem* item, gpointer) {
  const char* key = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brelo-key"));
  auto* handler = static_cast<std::function<void(const std::string&)>*>(
      g_object_get_data(G_OBJECT(item), "brelo-handler"));
  if (key && handler && *handler) (*handler)(key);
}

}  // namespace

void TrayIcon::install(const std::string& iconPath, std::vector<TrayMenuItem> items,
                       std::function<void(const std::string& key)> onClick) {
  remove();
  _onClick = std::move(onClick);
  // The icon goes by its absolute path. (An icon theme path is avoided: the indicator's own
  // tray-icon fallback reads past the end of the theme's search path when one is set.)
  _indicator = app_indicator_new("fr.levarlette.LeVarlette", iconPath.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  app_indicator_set_icon_full(_indicator, iconPath.c_str(), "Brelo");
  app_indicator_set_title(_indicator, "Brelo");
  app_indicator_set_status(_indicator, APP_INDICATOR_STATUS_ACTIVE);
  setMenu(std::move(items));
}

void TrayIcon::setMenu(std::vector<TrayMenuItem> items) {
  _items = std::move(items);
  if (!_indicator) return;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : _items) {
    GtkWidget* widget;
    if (item.key.empty()) {
      widget = gtk_separator_menu_item_new();
      gtk_widget_set_sensitive(widget, FALSE);
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data_full(G_OBJECT(widget), "brelo-key", g_strdup(item.key.c_str()), g_free);
      g_object_set_data(G_OBJECT(widget), "brelo-handler", &_onClick);
      g_signal_connect(widget, "activate", G_CALLBACK(onItemActivated), this);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    // A middle click on the icon does what the first item does (the indicator protocol leaves
    // the left click to the tray host, which opens the menu).
    if (item.key == _items.front().key && !item.key.empty()) {
      app_indicator_set_secondary_activate_target(_indicator, widget);
    }
  }
  // The indicator takes its own reference on the menu; the previous one goes with it.
  app_indicator_set_menu(_indicator, GTK_MENU(menu));
  if (_menu) gtk_widget_destroy(_menu);
  _menu = menu;
}

void TrayIcon::remove() {
  if (_indicator) {
    app_indicator_set_status(_indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(_indicator);
    _indicator = nullptr;
  }
  if (_menu) {
    gtk_widget_destroy(_menu);
    _menu = nullptr;
  }
}

}  // namespace brelo
