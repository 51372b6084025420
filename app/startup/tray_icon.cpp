#include "startup/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <utility>

namespace brelo {

// The order matters: a middle click runs the first entry, here "ouvrir". The empty key in the
// middle makes a separator.
std::vector<TrayMenuItem> applicationTrayMenu(const std::string& openLabel, const std::string& quitLabel) {
  return {{"ouvrir", openLabel}, {"", ""}, {"quitter", quitLabel}};
}

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus dispatches by this description, so a property declared here needs a branch in `onProperty`
// that returns exactly the declared type. `install` registers the first interface of the node.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// The picture as the protocol wants it: ARGB32 in network byte order.
GVariant* iconPixmap(const std::string& path) {
  // A picture that cannot be loaded leaves the array empty, which is still a valid value for the
  // property. The result is floating; `install` sinks it.
  GVariantBuilder icons;
  g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
  if (GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), nullptr)) {
    // This returns a new pixbuf with an alpha channel even if the file had none, so the loop can
    // count on four bytes per pixel.
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    GByteArray* argb = g_byte_array_sized_new(static_cast<guint>(width * height * 4));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows are addressed by the stride, since a row may be padded beyond `width * 4` bytes.
        const guchar* p = pixels + y * stride + x * 4;
        // The pixbuf stores red, green, blue, alpha; alpha moves to the front. Opaque red, 255 0 0
        // 255, becomes 255 255 0 0. Writing byte by byte gives the same order on any processor.
        const guchar bytes[4] = {p[3], p[0], p[1], p[2]};
        g_byte_array_append(argb, bytes, 4);
      }
    }
    // The byte array is consumed here, and the variant takes its own reference to the bytes, so
    // `data` can be released after the add.
    GBytes* data = g_byte_array_free_to_bytes(argb);
    g_variant_builder_add(&icons, "(ii@ay)", width, height,
                          g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, data, TRUE));
    g_bytes_unref(data);
    g_object_unref(pixbuf);
  }
  return g_variant_builder_end(&icons);
}

// Numbers the icons of this process, so that one installed after another gets a new bus name: the
// same pid, then -1, -2 and so on.
std::atomic<int> itemCount{0};

}  // namespace

// What is on the bus while the icon is installed.
struct TrayIcon::Exported {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint nameOwner = 0;
  guint watcherWatch = 0;
  std::string name;
  std::string iconPath;
  GVariant* pixmap = nullptr;  // floating-free reference
  std::string status = "Active";
  DbusmenuServer* menuServer = nullptr;
  // Points at the `_items` of the owning `TrayIcon`, so a new menu is seen here without copying.
  std::vector<TrayMenuItem>* items = nullptr;
  std::function<void(const std::string&)> onClick;
  std::function<void()> onActivate;
  // Without a StatusNotifierWatcher on the bus: the older system tray icon (XEmbed).
  GtkStatusIcon* fallback = nullptr;
  GtkWidget* fallbackMenu = nullptr;
  // The watcher's word on whether a tray host shows its items (a watcher alone shows nothing).
  bool hostRegistered = false;
  // Zero while no watcher is being followed; `forgetHost` resets it together with `asking`.
  guint hostSignals = 0;
  GCancellable* asking = nullptr;

  // The watches and the pending question end first, and the connection is released last because
  // the calls above it still use it. Zero ids and null pointers mark what was not set up, so an
  // `install` that throws halfway is undone by this same code.
  ~Exported() {
    forgetHost();
    dropFallback();
    if (watcherWatch) g_bus_unwatch_name(watcherWatch);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (nameOwner) g_bus_unown_name(nameOwner);
    if (menuServer) g_object_unref(menuServer);
    if (pixmap) g_variant_unref(pixmap);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  // Sent without waiting for a reply: whether anything shows the item is learnt through
  // `followHost`, not from this call.
  void registerWithWatcher() {
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  // Asks the watcher whether a host is registered, now and whenever it says one came or went.
  void followHost() {
    // A watcher that restarts brings us here again; without this the earlier subscription would
    // stay and its signals arrive twice.
    forgetHost();
    asking = g_cancellable_new();
    hostSignals = g_dbus_connection_signal_subscribe(
        bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
          auto* self = static_cast<Exported*>(data);
          if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) self->hostRegistered = true;
          // Another host may still be registered when one leaves, so the watcher is asked again
          // instead of assuming there is none.
          if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) self->askHost();
        },
        this, nullptr);
    // Asked after subscribing, so a host that comes or goes in between is not missed.
    askHost();
  }
  // Returns at once; the answer lands later in `hostRegistered`. The call carries `asking`, which
  // is what lets `forgetHost` disown a reply still on its way.
  void askHost() {
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, asking,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (!reply) {
            // Cancelled: the item is gone, `data` with it. Otherwise a watcher that cannot say
            // counts as one without a host.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) static_cast<Exported*>(data)->hostRegistered = false;
            g_error_free(error);
            return;
          }
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          // The reply wraps a variant that could hold any type, so the type is tested before the
          // value is read. Anything but a boolean counts as no host.
          static_cast<Exported*>(data)->hostRegistered =
              g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        },
        this);
  }
  // Can be called repeatedly: the exchanges leave zero and null behind. A cancelled question still
  // runs its callback later, but that callback then leaves its `data` pointer alone, which is what
  // allows the destructor to call this.
  void forgetHost() {
    hostRegistered = false;
    if (hostSignals) g_dbus_connection_signal_unsubscribe(bus, std::exchange(hostSignals, 0));
    if (asking) {
      g_cancellable_cancel(asking);
      g_object_unref(std::exchange(asking, nullptr));
    }
  }

  // The meeting point of the exported menu, the fallback menu and the middle click. An empty
  // `std::function` would throw when called, hence the test.
  void clicked(const std::string& key) {
    if (onClick) onClick(key);
  }

  void showFallback();
  void rebuildFallbackMenu();
  // Runs when a watcher appears and on destruction; with no fallback up it does nothing.
  void dropFallback() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback) {
      gtk_status_icon_set_visible(fallback, FALSE);
      g_object_unref(std::exchange(fallback, nullptr));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (fallbackMenu) gtk_widget_destroy(std::exchange(fallbackMenu, nullptr));
  }
};

// Makes the GTK counterpart of the menu that `setMenu` exports, from the same list and with the
// same rule that an empty key is a separator.
void TrayIcon::Exported::rebuildFallbackMenu() {
  if (fallbackMenu) gtk_widget_destroy(fallbackMenu);
  fallbackMenu = gtk_menu_new();
  g_object_ref_sink(fallbackMenu);
  for (const auto& item : *items) {
    GtkWidget* widget;
    if (item.key.empty()) {
      widget = gtk_separator_menu_item_new();
      gtk_widget_set_sensitive(widget, FALSE);
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      // The widget owns a copy of the key and frees it with itself, so the click handler does not
      // depend on `_items`, which `setMenu` may have replaced.
      g_object_set_data_full(G_OBJECT(widget), "brelo-key", g_strdup(item.key.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menuItem, gpointer data) {
                         const char* key = static_cast<const char*>(g_object_get_data(G_OBJECT(menuItem), "brelo-key"));
                         if (key) static_cast<Exported*>(data)->clicked(key);
                       }),
                       this);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(fallbackMenu), widget);
  }
}

// A second call while the icon is up changes nothing. The menu is built at the end, from whatever
// the list holds at that moment.
void TrayIcon::Exported::showFallback() {
  if (fallback || !gtk_settings_get_default()) return;  // no display: nothing to show
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  fallback = gtk_status_icon_new_from_file(iconPath.c_str());
  gtk_status_icon_set_title(fallback, "Brelo");
  gtk_status_icon_set_tooltip_text(fallback, "Brelo");
  // A primary click shows the window, a secondary one opens the menu.
  g_signal_connect(fallback, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     auto* self = static_cast<Exported*>(data);
                     if (self->onActivate) self->onActivate();
                   }),
                   this);
  g_signal_connect(fallback, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     auto* self = static_cast<Exported*>(data);
                     // With no event given, GTK places the menu from the event it is currently
                     // handling.
                     if (self->fallbackMenu) gtk_menu_popup_at_pointer(GTK_MENU(self->fallbackMenu), nullptr);
                   }),
                   this);
  G_GNUC_END_IGNORE_DEPRECATIONS
  rebuildFallbackMenu();
}

namespace {

// Handles the calls a tray host makes on the item. The click coordinates are not used.
void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
              GDBusMethodInvocation* invocation, gpointer data) {
  auto* exported = static_cast<TrayIcon::Exported*>(data);
  // A null value sends an empty reply, which matches the methods in the XML, as they declare no
  // output. This also uses up the invocation, so it must happen once per call.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Answered first: the handlers may take the icon away.
  if (g_strcmp0(method, "Activate") == 0) {
    if (exported->onActivate) exported->onActivate();
  } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
    // A middle click does what the menu's first item does.
    if (exported->items && !exported->items->empty() && !exported->items->front().key.empty())
      exported->clicked(exported->items->front().key);
  }
  // ContextMenu: the host shows the exported menu itself. Scroll: nothing to scroll.
}

// Values are built at each read, so `Status` and the rest reflect the current `Exported`. GDBus
// takes over the returned value; a null return must come with `error` set.
GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                     gpointer data) {
  auto* e = static_cast<TrayIcon::Exported*>(data);
  const std::string p = property;
  if (p == "Category") return g_variant_new_string("Communications");
  if (p == "Id") return g_variant_new_string("fr.levarlette.LeVarlette");
  if (p == "Title") return g_variant_new_string("Brelo");
  if (p == "Status") return g_variant_new_string(e->status.c_str());
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(e->iconPath.c_str());
  // GDBus drops one reference when it has sent the value. The extra one given here keeps the
  // stored picture alive for the next read.
  if (p == "IconPixmap") return g_variant_ref(e->pixmap);
  if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "ToolTip") {
    // An empty array has no element from which its type could be derived, so the type is stated.
    GVariant* noIcon = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    return g_variant_new("(s@a(iiay)ss)", "", noIcon, "Brelo", "");
  }
  // False tells the host that a primary click should call `Activate` instead of opening the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(TrayIcon::kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Propriété inconnue : %s", property);
  return nullptr;
}

// The exported menu's counterpart of the fallback's click handler; the key is the copy `setMenu`
// attached to the item.
void onItemActivated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* exported = static_cast<TrayIcon::Exported*>(data);
  const char* key = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brelo-key"));
  if (key) exported->clicked(key);
}

}  // namespace

TrayIcon::TrayIcon() = default;

TrayIcon::~TrayIcon() { remove(); }

bool TrayIcon::installed() const { return _exported != nullptr; }

std::string TrayIcon::busName() const { return _exported ? _exported->name : std::string(); }

// Replaces an icon already installed. If the bus is absent or refuses the object this throws, and
// no icon remains: the old one is gone and the new one is stored only near the end.
void TrayIcon::install(const std::string& iconPath, std::vector<TrayMenuItem> items,
                       std::function<void(const std::string& key)> onClick, std::function<void()> onActivate) {
  remove();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string message = error ? error->message : "bus de session absent";
    if (error) g_error_free(error);
    throw std::runtime_error("Icône de la barre impossible : " + message);
  }
  auto exported = std::make_unique<Exported>();
  // From here `Exported` owns the connection reference, so the throw further down releases it too.
  exported->bus = bus;
  exported->iconPath = iconPath;
  // Turns the floating result into a reference of our own; otherwise the first use of the value
  // would consume it.
  exported->pixmap = g_variant_ref_sink(iconPixmap(iconPath));
  exported->onClick = std::move(onClick);
  exported->onActivate = std::move(onActivate);
  exported->items = &_items;
  exported->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemCount);
  exported->node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);

  // The third slot, the property setter, stays null because each property in the XML is read-only.
  static const GDBusInterfaceVTable vtable = {&onMethod, &onProperty, nullptr, {}};
  exported->registration = g_dbus_connection_register_object(bus, kItemPath, exported->node->interfaces[0], &vtable,
                                                             exported.get(), nullptr, &error);
  if (!exported->registration) {
    std::string message = error ? error->message : "objet refusé";
    if (error) g_error_free(error);
    throw std::runtime_error("Icône de la barre impossible : " + message);
  }
  // The same path is given out as the item's `Menu` property, which is how a host finds this menu.
  exported->menuServer = dbusmenu_server_new(kMenuPath);
  exported->nameOwner = g_bus_own_name_on_connection(bus, exported->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                     nullptr, nullptr, nullptr, nullptr);
  // Registered with the tray host now and whenever one appears (a restarted panel).
  exported->watcherWatch = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Exported*>(data);
        self->dropFallback();
        self->registerWithWatcher();
        self->followHost();
      },
      // No tray host of this protocol (now or any more): the older system tray icon.
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Exported*>(data);
        self->forgetHost();
        self->showFallback();
      },
      exported.get(), nullptr);
  // Stored before `setMenu`, which would otherwise keep the list and return without building a
  // menu. Moving the pointer does not move the object, so the address handed to the callbacks
  // above stays right.
  _exported = std::move(exported);
  setMenu(std::move(items));
}

// Without an installed icon only the list is kept. Otherwise a whole new tree is built and swapped
// in, and existing menu items are not edited.
void TrayIcon::setMenu(std::vector<TrayMenuItem> items) {
  _items = std::move(items);
  if (!_exported) return;
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& item : _items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    if (item.key.empty()) {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    } else {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
      // The copy belongs to the menu item and is freed with it, so replacing `_items` leaves
      // pending clicks with a valid key.
      g_object_set_data_full(G_OBJECT(entry), "brelo-key", g_strdup(item.key.c_str()), g_free);
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&onItemActivated), _exported.get());
    }
    dbusmenu_menuitem_child_append(root, entry);
    // The parent keeps its own reference to the child, so ours is given up here.
    g_object_unref(entry);
  }
  // The server holds the new root; the previous one goes with its last reference.
  dbusmenu_server_set_root(_exported->menuServer, root);
  g_object_unref(root);
  // Without a fallback there is nothing to rebuild: `showFallback` builds the menu itself when it
  // brings up the icon.
  if (_exported->fallback) _exported->rebuildFallbackMenu();
}

bool TrayIcon::usesFallback() const { return _exported && _exported->fallback; }

// The watcher's answer arrives asynchronously, so this can be false for a moment after `install`
// even on a desktop with a host. The older icon counts only once a tray has embedded it; merely
// having created it is not enough.
bool TrayIcon::shown() const {
  if (!_exported) return false;
  if (_exported->hostRegistered) return true;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return _exported->fallback && gtk_status_icon_is_embedded(_exported->fallback);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Does nothing when no icon is installed, so `install` and the destructor call it without asking.
// `_items` keeps its last content.
void TrayIcon::remove() {
  if (!_exported) return;
  // Hosts that keep the item until its name goes see it passive first.
  _exported->status = "Passive";
  g_dbus_connection_emit_signal(_exported->bus, nullptr, kItemPath, kItemInterface, "NewStatus",
                                g_variant_new("(s)", "Passive"), nullptr);
  // Destroying `Exported` withdraws the object, the bus name and the menu, and takes the fallback
  // down as well.
  _exported.reset();
}

}  // namespace brelo
