// The network kinds asked of NetworkManager: a mock of it on a private bus that the test makes
// the system bus (dbus-run-session starts the bus; DBUS_SYSTEM_BUS_ADDRESS points at it).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/main_loop.h"
#include "services/local_store/network_kinds.h"

using namespace brelo;
using kit::runUntilDone;

namespace {

// NetworkManager's manager object and one active connection per given type, on a connection of
// their own. `typesAs` declares the properties with other types than NetworkManager's.
class MockNetworkManager {
 public:
  // Exports the objects first and asks for the bus name last, so a client that sees the name finds
  // every object already answering. The callbacks receive this, so the mock has to stay at one
  // address while it lives.
  MockNetworkManager(std::vector<std::string> types, bool wrongTypes = false) : _types(std::move(types)) {
    // A private connection instead of GLib's shared one: the destructor can close it without
    // touching other users of the bus. The message bus flag makes GDBus say hello to the daemon,
    // without which no name can be owned.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    _connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    // With wrongTypes the list is declared as plain strings and Type as an unsigned number.
    // getProperty switches its answers on the same flag, so both places must change together.
    const std::string xml = std::string("<node><interface name='org.freedesktop.NetworkManager'>") +
                            "<property name='ActiveConnections' type='" + (wrongTypes ? "as" : "ao") +
                            "' access='read'/></interface>"
                            "<interface name='org.freedesktop.NetworkManager.Connection.Active'>"
                            "<property name='Type' type='" +
                            (wrongTypes ? "u" : "s") + "' access='read'/></interface></node>";
    _node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    // There is no method handler and no setter. A getter is enough for GDBus to answer standard
    // property reads itself.
    static const GDBusInterfaceVTable vtable = {nullptr, &MockNetworkManager::getProperty, nullptr, {}};
    _registrations.push_back(g_dbus_connection_register_object(_connection, "/org/freedesktop/NetworkManager",
                                                               _node->interfaces[0], &vtable, this, nullptr, nullptr));
    // Paths count from 1: the first type is served at ActiveConnection/1, the second at
    // ActiveConnection/2. interfaces[1] is the second interface in the XML above, so the order
    // there matters.
    for (std::size_t i = 0; i < _types.size(); ++i)
      _registrations.push_back(g_dbus_connection_register_object(_connection, path(i).c_str(), _node->interfaces[1],
                                                                 &vtable, this, nullptr, nullptr));
    _wrong = wrongTypes;
    _owner = g_bus_own_name_on_connection(_connection, "org.freedesktop.NetworkManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer data) {
                                            static_cast<MockNetworkManager*>(data)->_owned = true;
                                          },
                                          nullptr, this, nullptr);
    // The name-acquired callback is delivered by the main loop, so the loop has to turn here
    // before _owned can become true.
    kit::runUntil([this] { return _owned; }, 5000);
  }
  // Undoes the constructor in order, and flushes before closing so that queued messages still
  // leave. The next mock claims the same name, hence the wait at the end.
  ~MockNetworkManager() {
    g_bus_unown_name(_owner);
    for (guint id : _registrations) g_dbus_connection_unregister_object(_connection, id);
    g_dbus_connection_flush_sync(_connection, nullptr, nullptr);
    g_dbus_connection_close_sync(_connection, nullptr, nullptr);
    g_object_unref(_connection);
    g_dbus_node_info_unref(_node);
    // The name is gone from the bus once the bus says so.
    kit::runUntil([] { return false; }, 100);
  }

 private:
  static std::string path(std::size_t i) { return "/org/freedesktop/NetworkManager/ActiveConnection/" + std::to_string(i + 1); }

  // Serves both interfaces: the list is recognised by property name, and any other read is
  // answered by object path. With {"vpn", "802-3-ethernet"}, a read at path 2 gives
  // "802-3-ethernet".
  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar* objectPath, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<MockNetworkManager*>(data);
    if (g_strcmp0(name, "ActiveConnections") == 0) {
      GVariantBuilder b;
      // The builder gets a definite array type, so zero connections still end as a valid empty
      // array.
      g_variant_builder_init(&b, self->_wrong ? G_VARIANT_TYPE("as") : G_VARIANT_TYPE("ao"));
      for (std::size_t i = 0; i < self->_types.size(); ++i)
        g_variant_builder_add(&b, self->_wrong ? "s" : "o", path(i).c_str());
      return g_variant_builder_end(&b);
    }
    for (std::size_t i = 0; i < self->_types.size(); ++i)
      if (path(i) == objectPath)
        return self->_wrong ? g_variant_new_uint32(1) : g_variant_new_string(self->_types[i].c_str());
    return nullptr;
  }

  std::vector<std::string> _types;
  bool _wrong = false;
  GDBusConnection* _connection = nullptr;
  GDBusNodeInfo* _node = nullptr;
  std::vector<guint> _registrations;
  guint _owner = 0;
  bool _owned = false;
};

class NetworkKinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This test's session bus stands in for the system bus.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(session) << "run under dbus-run-session";
    // Has to happen before anything opens the system bus, because GLib looks the address up when
    // it connects. The assertion above returns first when there is no session address to copy.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
  }
};

TEST_F(NetworkKinds, TheActiveConnectionsTellTheKinds) {
  struct Case {
    std::vector<std::string> types;
    std::vector<NetworkKind> kinds;
    bool wifiOrEthernet;
  };
  // Kinds come in the order of the connections, and unrecognised types become other instead of
  // being dropped. One wifi or ethernet among several is enough for true. The empty case is a
  // valid answer, not an error.
  const Case cases[] = {
      {{"802-11-wireless"}, {NetworkKind::wifi}, true},
      {{"vpn", "802-3-ethernet"}, {NetworkKind::other, NetworkKind::ethernet}, true},
      {{"gsm"}, {NetworkKind::mobile}, false},
      {{"cdma", "bluetooth"}, {NetworkKind::mobile, NetworkKind::other}, false},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    // Built anew per case and destroyed at the end of each turn, which frees the name for the next
    // case.
    MockNetworkManager manager(c.types);
    std::vector<NetworkKind> kinds = runUntilDone(currentNetworkKinds());
    EXPECT_EQ(kinds, c.kinds) << c.types.size();
    EXPECT_EQ(includesWifiOrEthernet(kinds), c.wifiOrEthernet) << c.types.size();
  }
}

// Both failures surface as the same exception: no owner for the name, and replies whose types do
// not fit. The first check needs the name to be free, so no mock may be alive there.
TEST_F(NetworkKinds, AnUnansweredOrStrangeQuestionIsAnError) {
  // Nobody owns NetworkManager's name.
  EXPECT_THROW(runUntilDone(currentNetworkKinds()), NetworkKindsError);
  // Answers of other types.
  {
    // The string given here is never sent: in this mode Type answers the number 1, and the list's
    // length alone counts.
    MockNetworkManager manager({"802-11-wireless"}, true);
    EXPECT_THROW(runUntilDone(currentNetworkKinds()), NetworkKindsError);
  }
}

}  // namespace
