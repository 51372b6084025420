// The desktop's light or dark preference: the Settings portal (a mock one on the test's own
// session bus), its changes while running, and the GTK setting when the portal says nothing.

#include "theme/system_appearance.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "kit/main_loop.h"

namespace brelo {
namespace {

// A Settings portal on its own connection to the session bus. `withReadOne` false makes it an
// older portal that only has Read (whose answer is a variant inside a variant).
class MockPortal {
 public:
  // Sinking the floating variant makes this object its owner. The connection is built from the bus
  // address because g_bus_get_sync would hand out the shared one that the tested object uses.
  MockPortal(GVariant* colorScheme, bool withReadOne) : _value(g_variant_ref_sink(colorScheme)), _withReadOne(withReadOne) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The message bus flag performs the Hello handshake, without which the bus gives the
    // connection no name and routes nothing to it.
    _connection = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    const char* xml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    _node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&MockPortal::onCall, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name finds
    // the interface already there. Passing this lets the static onCall reach the instance.
    _registration = g_dbus_connection_register_object(_connection, "/org/freedesktop/portal/desktop",
                                                      _node->interfaces[0], &vtable, this, nullptr, nullptr);
    _owner = g_bus_own_name_on_connection(_connection, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer data) {
                                            static_cast<MockPortal*>(data)->_owned = true;
                                          },
                                          nullptr, this, nullptr);
    // The name is granted through a callback from the main loop. Waiting here means a test can
    // create its SystemAppearance right after the constructor returns.
    kit::runUntil([this] { return _owned; }, 5000);
  }
  // Takes things down in the reverse order: first the name, then the object, then the connection.
  // The flush sends what is still queued before the close, and the interface description is
  // released after the object that used it.
  ~MockPortal() {
    g_bus_unown_name(_owner);
    g_dbus_connection_unregister_object(_connection, _registration);
    g_dbus_connection_flush_sync(_connection, nullptr, nullptr);
    g_dbus_connection_close_sync(_connection, nullptr, nullptr);
    g_object_unref(_connection);
    g_dbus_node_info_unref(_node);
    g_variant_unref(_value);
  }

  // Takes over a floating value, stores it for later reads and announces it. As _value is no
  // longer floating, g_variant_new adds its own reference and the stored one stays valid.
  void change(GVariant* value) {
    g_variant_unref(_value);
    _value = g_variant_ref_sink(value);
    g_dbus_connection_emit_signal(_connection, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", _value), nullptr);
    // Another setting changing is not ours.
    g_dbus_connection_emit_signal(_connection, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "accent-color",
                                                g_variant_new_uint32(1)),
                                  nullptr);
  }
  // Method names in order of arrival, including calls that are answered with an error.
  std::vector<std::string> calls;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<MockPortal*>(data);
    self->calls.push_back(method);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // The &s format borrows both strings from parameters, so they are not freed here.
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "absent");
    } else if (g_strcmp0(method, "ReadOne") == 0) {
      if (!self->_withReadOne) {
        // Answers as a portal that lacks the method would, although the XML declares it; this is
        // what makes the caller fall back to Read.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no ReadOne");
        return;
      }
      // ReadOne wraps the value once, Read below wraps it twice. For 1 the replies are (<uint32
      // 1>,) and (<<uint32 1>>,).
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", self->_value));
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_variant(self->_value)));
    }
  }

  GVariant* _value;
  bool _withReadOne;
  GDBusConnection* _connection = nullptr;
  GDBusNodeInfo* _node = nullptr;
  guint _registration = 0;
  guint _owner = 0;
  bool _owned = false;
};

// Each call returns a new reference to the process-wide connection, which TearDown gives back.
GDBusConnection* sessionBus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// The property notification is emitted before g_object_set returns, which is why tests can check
// the brightness right after it without running the main loop.
void setGtkTheme(const char* name) { g_object_set(gtk_settings_get_default(), "gtk-theme-name", name, nullptr); }

class SystemAppearanceTest : public ::testing::Test {
 protected:
  // GTK has to be initialised before any test reads the default settings, and once is enough for
  // the suite.
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
  // The theme name is shared by the whole process, so it is reset on both sides of a test.
  void SetUp() override { setGtkTheme("Adwaita"); }
  void TearDown() override {
    setGtkTheme("Adwaita");
    g_object_unref(bus);
  }
  GDBusConnection* bus = sessionBus();
};

// A theme counts as dark when its name ends in dark, in either case, after a dash or colon. The
// bare word "dark", "Darkling" and "-dark-blue" therefore stay light. Scheme values other than 1
// and 2 express no preference.
TEST(SystemAppearanceValues, ColorSchemeAndThemeNames) {
  EXPECT_EQ(brightnessOfColorScheme(1), Brightness::dark);
  EXPECT_EQ(brightnessOfColorScheme(2), Brightness::light);
  EXPECT_EQ(brightnessOfColorScheme(0), std::nullopt);
  EXPECT_EQ(brightnessOfColorScheme(7), std::nullopt);
  for (const char* dark : {"Adwaita-dark", "Arc-Dark", "Adwaita:dark"}) EXPECT_EQ(brightnessOfGtkThemeName(dark), Brightness::dark) << dark;
  for (const char* light : {"Adwaita", "", "dark", "Darkling", "-dark-blue"})
    EXPECT_EQ(brightnessOfGtkThemeName(light), Brightness::light) << light;
}

TEST_F(SystemAppearanceTest, ThePortalDecidesAndIsFollowedWhileRunning) {
  MockPortal portal(g_variant_new_uint32(1), true);
  setGtkTheme("Adwaita");  // the GTK setting says light: the portal wins
  SystemAppearance appearance(bus);
  int changes = 0;
  auto handle = appearance.changed().addListener([&] { ++changes; });
  ASSERT_TRUE(kit::runUntil([&] { return appearance.portalAnswered(); }, 5000));
  EXPECT_EQ(appearance.brightness(), Brightness::dark);
  // The object starts from the light GTK theme, and the portal's answer turns it dark: one
  // notification.
  EXPECT_EQ(changes, 1);

  portal.change(g_variant_new_uint32(2));
  ASSERT_TRUE(kit::runUntil([&] { return appearance.brightness() == Brightness::light; }, 5000));
  EXPECT_EQ(changes, 2);

  // No preference: the GTK setting decides, and its changes are followed.
  setGtkTheme("Adwaita-dark");
  // The portal still says light when the GTK theme turns dark, so the brightness moves only once
  // the portal withdraws its preference.
  portal.change(g_variant_new_uint32(0));
  ASSERT_TRUE(kit::runUntil([&] { return appearance.brightness() == Brightness::dark; }, 5000));
  EXPECT_EQ(appearance.portalBrightness(), std::nullopt);
  setGtkTheme("Adwaita");
  EXPECT_EQ(appearance.brightness(), Brightness::light);

  // A value of the wrong type counts as no preference.
  portal.change(g_variant_new_string("dark"));
  // The GTK theme is light by now, so dark can only come from the portal. Bus signals from one
  // sender arrive in order, which means the string has been handled before this value.
  portal.change(g_variant_new_uint32(1));
  ASSERT_TRUE(kit::runUntil([&] { return appearance.brightness() == Brightness::dark; }, 5000));
  // One read at the start is enough: the later values all arrived with the signal.
  EXPECT_EQ(portal.calls, std::vector<std::string>{"ReadOne"});
}

TEST_F(SystemAppearanceTest, AnOlderPortalIsReadWithRead) {
  MockPortal portal(g_variant_new_uint32(1), false);
  SystemAppearance appearance(bus);
  ASSERT_TRUE(kit::runUntil([&] { return appearance.portalAnswered(); }, 5000));
  EXPECT_EQ(appearance.brightness(), Brightness::dark);
  // Read is tried only after ReadOne was refused, and its doubly wrapped value is unpacked to the
  // same 1.
  EXPECT_EQ(portal.calls, (std::vector<std::string>{"ReadOne", "Read"}));
}

TEST_F(SystemAppearanceTest, WithoutAPortalTheGtkSettingDecides) {
  setGtkTheme("Adwaita-dark");
  SystemAppearance appearance(bus);
  // The GTK setting gives a usable answer at once, before any reply from the bus.
  EXPECT_EQ(appearance.brightness(), Brightness::dark);
  int changes = 0;
  auto handle = appearance.changed().addListener([&] { ++changes; });
  // The condition is never met, so the loop runs for the full time and lets the failed call come
  // back.
  kit::runUntil([] { return false; }, 200);  // the portal call fails: nothing changes
  EXPECT_FALSE(appearance.portalAnswered());
  setGtkTheme("Adwaita");
  EXPECT_EQ(appearance.brightness(), Brightness::light);
  EXPECT_EQ(changes, 1);

  // Without a connection the object still works and uses the GTK setting alone.
  SystemAppearance noBus(nullptr);
  EXPECT_EQ(noBus.brightness(), Brightness::light);
}

}  // namespace
}  // namespace brelo
