/*
 * Starts a private dbus-daemon, connects to it, exports the Settings object and then claims the
 * portal's bus name. Each step needs the one before it, and an early return leaves owned_ false,
 * which ok() reports. Read calls are dispatched by the main loop, so a client gets its answer only
 * while that loop runs. Teardown goes the other way, with the daemon stopped last.
 */
#include "tests/support/fake_settings_portal.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {
namespace {

// GIO checks incoming calls against this description, so the handler below can rely on Read having
// two string arguments.
constexpr char kIntrospection[] = R"xml(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)xml";

}  // namespace

FakeSettingsPortal::FakeSettingsPortal(std::uint32_t colorScheme) : colorScheme_(colorScheme) {
  const std::string socket = (dir_ / "bus").string();
  address_ = "unix:path=" + socket;
  gchar* program = g_find_program_in_path("dbus-daemon");
  if (!program) return;
  const std::string daemon = program;
  g_free(program);
  // With --nofork the daemon stays the very process that was started, so the destructor's stop()
  // reaches it.
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      daemon, "--session", "--nofork", "--nopidfile", "--address=" + address_});
  // The daemon creates the socket when it begins to listen, so connecting before the file exists
  // would fail.
  if (!waitForFile(socket, std::chrono::seconds(5))) return;
  // Set only once the bus is up; session bus connections that this process or its later children
  // open will then go to it.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  // A private connection, not GIO's shared one, so the destructor can close it. The message bus
  // flag makes GIO say Hello to the daemon, without which the bus would accept no other call.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!connection_) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeSettingsPortal*>(data);
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        // "&s" borrows the strings from the parameters, so they are not freed here.
        g_variant_get(parameters, "(&s&s)", &ns, &key);
        if (g_strcmp0(method, "Read") == 0 && g_strcmp0(ns, "org.freedesktop.appearance") == 0 &&
            g_strcmp0(key, "color-scheme") == 0) {
          // Counts only reads of the colour scheme; other keys get the error below.
          ++self->reads_;
          // Read answers the value wrapped twice, as the portal does.
          GVariant* inner = g_variant_new_variant(g_variant_new_uint32(self->colorScheme_));
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", inner));
          return;
        }
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
      },
      nullptr,
      nullptr,
      {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the object in place.
  registration_ =
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                        node->interfaces[0], &vtable, this, nullptr, nullptr);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(node);
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    // Any other result, such as being queued behind another owner, leaves ok() false.
    owned_ = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    g_variant_unref(reply);
  }
}

FakeSettingsPortal::~FakeSettingsPortal() {
  if (connection_) {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (daemon_ && connection_) {
    // The process's shared session-bus connection (the brightness watcher's) is to this bus by
    // now, and GIO ends the process with SIGTERM when that connection closes: the daemon going
    // away would stop whatever test runs next.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (daemon_) daemon_->stop(SIGTERM);
}

void FakeSettingsPortal::setColorScheme(std::uint32_t colorScheme) {
  // Changed before the signal goes out, so a client that answers the signal with a Read gets the
  // new value.
  colorScheme_ = colorScheme;
  // Needs the connection, so call this only when ok() is true. No destination means a broadcast;
  // the value is wrapped once here, while Read wraps it twice.
  g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.Settings", "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(colorScheme)),
                                nullptr);
  // Waits until the signal has been written out, so it is on its way when this returns.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace testsupport
