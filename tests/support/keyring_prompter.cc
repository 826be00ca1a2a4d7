#include "tests/support/keyring_prompter.h"

namespace testsupport {
namespace {

constexpr char kPrompterPath[] = "/org/gnome/keyring/Prompter";
constexpr char kCallbackInterface[] = "org.gnome.keyring.internal.Prompter.Callback";

// The prompter's side of the daemon's prompting: BeginPrompting (the prompter answers that it is
// ready), PerformPrompt (a dialog is shown until the person answers with PromptReady "yes" or
// "no"), StopPrompting (the daemon is done; the prompter says PromptDone).
constexpr char kIntrospection[] = R"xml(
<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting">
      <arg type="o" name="callback" direction="in"/>
    </method>
    <method name="PerformPrompt">
      <arg type="o" name="callback" direction="in"/>
      <arg type="s" name="type" direction="in"/>
      <arg type="a{sv}" name="properties" direction="in"/>
      <arg type="s" name="exchange" direction="in"/>
    </method>
    <method name="StopPrompting">
      <arg type="o" name="callback" direction="in"/>
    </method>
  </interface>
</node>)xml";

}  // namespace

std::unique_ptr<KeyringPrompter> KeyringPrompter::start(const std::string& address,
                                                        std::string* whyNot) {
  std::unique_ptr<KeyringPrompter> prompter(new KeyringPrompter());
  GError* error = nullptr;
  prompter->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (prompter->connection_ == nullptr) {
    *whyNot = std::string("cannot connect to the bus: ") + error->message;
    g_error_free(error);
    return nullptr;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&KeyringPrompter::onMethodCall, nullptr, nullptr, {}};
  prompter->registration_ =
      g_dbus_connection_register_object(prompter->connection_, kPrompterPath, node->interfaces[0],
                                        &vtable, prompter.get(), nullptr, nullptr);
  g_dbus_node_info_unref(node);
  GVariant* reply = g_dbus_connection_call_sync(
      prompter->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (prompter->registration_ == 0 || result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    *whyNot = "cannot own the keyring prompter's name";
    return nullptr;
  }
  return prompter;
}

KeyringPrompter::~KeyringPrompter() {
  if (connection_ == nullptr) return;
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void KeyringPrompter::onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                                   const gchar*, const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<KeyringPrompter*>(data);
  const gchar* callback = nullptr;
  g_variant_get_child(parameters, 0, "&o", &callback);
  const std::string name = method;
  self->daemon_ = sender;
  self->callback_ = callback;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "BeginPrompting") {
    self->answer("");  // ready for the first prompt
  } else if (name == "PerformPrompt") {
    ++self->prompts_;
    self->open_ = true;
  } else if (name == "StopPrompting") {
    self->open_ = false;
    g_dbus_connection_call(self->connection_, self->daemon_.c_str(), self->callback_.c_str(),
                           kCallbackInterface, "PromptDone", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
}

void KeyringPrompter::dismiss() {
  if (!open_) return;
  open_ = false;
  answer("no");
}

void KeyringPrompter::answer(const char* reply) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(connection_, daemon_.c_str(), callback_.c_str(), kCallbackInterface,
                         "PromptReady", g_variant_new("(sa{sv}s)", reply, &properties, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace testsupport
