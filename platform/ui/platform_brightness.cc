/*
 * Works out whether the desktop is light or dark and keeps the answer current. start() replaces
 * the single Watch, settles a forced value or records GTK's at once, then subscribes to the
 * portal's changes over the session bus and asks for the present scheme. Unforced values go
 * through report(), which decides whether listeners hear of them. The portal outranks GTK: while
 * portalAnswered_ is true, GTK's notifications are ignored. Asynchronous callbacks carry the
 * generation of their start() and leave a later one's Watch alone.
 */
#include "platform/ui/platform_brightness.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/async/timer.h"

namespace platform::ui {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";

// Null gives an empty string, so the result of getenv() for an unset variable can be passed
// straight in. " Dark\n" has begin 1 and end 4, so four characters remain and become "dark".
std::string lowerTrimmed(const char* text) {
  std::string value = text ? text : "";
  std::size_t begin = value.find_first_not_of(" \t\r\n");
  std::size_t end = value.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  value = value.substr(begin, end - begin + 1);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// The portal's colour scheme: 1 prefers dark, 2 prefers light, 0 (or anything else) no preference.
// Read answers "v" inside "v"; ReadOne and the change signal one level less.
std::optional<Brightness> schemeFromVariant(GVariant* value) {
  // Takes a reference of its own, so that the loop can release each layer alike while the caller's
  // stays untouched.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<Brightness> result;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(inner);
    if (scheme == 1) result = Brightness::dark;
    if (scheme == 2) result = Brightness::light;
  }
  g_variant_unref(inner);
  return result;
}

// Whether a session bus can be reached without GIO starting one of its own ("autolaunch").
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace

// The listeners of one start(): GTK's settings, the portal's change signal, the time-out.
struct PlatformBrightness::Watch {
  // The number of the start() that made this watch; a callback compares it with the one it was
  // given to learn whether it is stale.
  unsigned generation = 0;
  Promise<void> ready;
  Timer timeout;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint signal = 0;
  gulong preferDarkHandler = 0;
  gulong themeNameHandler = 0;

  ~Watch() {
    // Ends a bus or Read call still under way. Its callback runs all the same, with an error, and
    // finds no watch of its generation.
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (bus) {
      if (signal) g_dbus_connection_signal_unsubscribe(bus, signal);
      g_object_unref(bus);
    }
    if (GtkSettings* settings = gtk_settings_get_default()) {
      if (preferDarkHandler) g_signal_handler_disconnect(settings, preferDarkHandler);
      if (themeNameHandler) g_signal_handler_disconnect(settings, themeNameHandler);
    }
  }
};

namespace {

std::unique_ptr<PlatformBrightness::Watch>& currentWatch() {
  static std::unique_ptr<PlatformBrightness::Watch> watch;
  return watch;
}

}  // namespace

Brightness gtkSettingsBrightness() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return Brightness::light;
  gboolean preferDark = FALSE;
  gchar* themeName = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name",
               &themeName, nullptr);
  bool dark = preferDark;
  if (themeName) {
    const std::string name = lowerTrimmed(themeName);
    // The size check keeps size() - 5 from wrapping round on short names. "Adwaita-Dark" has 12
    // characters, so the comparison starts at 7 and matches. Either this or the preference is
    // enough for dark.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, "-dark") == 0) dark = true;
    g_free(themeName);
  }
  return dark ? Brightness::dark : Brightness::light;
}

Brightness platformBrightness() { return PlatformBrightness::instance().brightness(); }

PlatformBrightness& PlatformBrightness::instance() {
  static PlatformBrightness* instance = new PlatformBrightness();  // lives for the process
  return *instance;
}

Brightness PlatformBrightness::brightness() const {
  if (known_ || forced_) return value_;
  return gtkSettingsBrightness();
}

void PlatformBrightness::report(Brightness brightness) {
  if (forced_) return;
  const bool changed = !known_ || brightness != value_;
  // Must be read before known_ is set: on the first report it still comes from GTK. Reporting
  // GTK's own dark then notifies nobody, since brightness() already said dark, while the portal's
  // light over GTK's dark does notify.
  const Brightness before = this->brightness();
  value_ = brightness;
  known_ = true;
  if (changed && before != brightness) changes_.notifyListeners();
}

void PlatformBrightness::fallBackToGtk() {
  if (!portalAnswered_) report(gtkSettingsBrightness());
}

Future<void> PlatformBrightness::start(Options options) {
  currentWatch().reset();
  auto watch = std::make_unique<Watch>();
  watch->generation = ++generation_;
  portalAnswered_ = false;
  Future<void> ready = watch->ready.future();

  if (!options.forceVariable.empty()) {
    const std::string forced = lowerTrimmed(std::getenv(options.forceVariable.c_str()));
    if (forced == "dark" || forced == "light") {
      // Read before forced_ is set, because from then on brightness() returns value_ and the
      // change could not be seen.
      const Brightness before = brightness();
      forced_ = true;
      value_ = forced == "dark" ? Brightness::dark : Brightness::light;
      known_ = true;
      watch->ready.resolve();
      currentWatch() = std::move(watch);
      if (before != value_) changes_.notifyListeners();
      return ready;
    }
  }
  forced_ = false;
  // Gives brightness() a recorded value while the portal is being asked. forced_ has to be cleared
  // first, as report() returns at once while it is set.
  report(gtkSettingsBrightness());

  if (GtkSettings* settings = gtk_settings_get_default()) {
    auto onSettings = +[](GObject*, GParamSpec*, gpointer) {
      PlatformBrightness& self = PlatformBrightness::instance();
      if (!self.portalAnswered_) self.report(gtkSettingsBrightness());
    };
    watch->preferDarkHandler = g_signal_connect(
        settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onSettings), nullptr);
    watch->themeNameHandler =
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(onSettings), nullptr);
  }

  if (!sessionBusConfigured()) {
    watch->ready.resolve();
    currentWatch() = std::move(watch);
    return ready;
  }

  const unsigned generation = watch->generation;
  // Only ends the wait: the watch stays in place, so a portal reply or change that comes later is
  // still reported.
  watch->timeout = Timer(options.portalTimeout, [generation] {
    auto& watch = currentWatch();
    if (!watch || watch->generation != generation) return;
    PlatformBrightness::instance().fallBackToGtk();
    watch->ready.resolve();
  });

  GCancellable* cancellable = watch->cancellable;
  // Stored before the call, because the callbacks find the watch only through currentWatch(). The
  // cancellable is fetched beforehand, as the move leaves the local pointer null.
  currentWatch() = std::move(watch);
  g_bus_get(
      G_BUS_TYPE_SESSION, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        const unsigned generation = GPOINTER_TO_UINT(data);
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        auto& watch = currentWatch();
        // No bus, or the call was cancelled. GTK's value was recorded by start() already, so
        // completing the future is all that is left to do.
        if (!bus) {
          if (watch && watch->generation == generation) {
            watch->timeout.cancel();
            watch->ready.resolve();
          }
          return;
        }
        // g_bus_get_finish() handed over a reference, and no watch will take it, so it is released
        // here.
        if (!watch || watch->generation != generation) {
          g_object_unref(bus);
          return;
        }
        watch->bus = bus;
        // Subscribed before Read is sent, so that a change made between the two is not lost. The
        // bus passes on only signals whose first argument is kAppearance.
        watch->signal = g_dbus_connection_signal_subscribe(
            bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer) {
              const gchar* ns = nullptr;
              const gchar* key = nullptr;
              GVariant* value = nullptr;
              g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
              if (std::strcmp(ns, kAppearance) == 0 && std::strcmp(key, kColorScheme) == 0) {
                PlatformBrightness& self = PlatformBrightness::instance();
                if (auto scheme = schemeFromVariant(value)) {
                  self.portalAnswered_ = true;
                  self.report(*scheme);
                } else {
                  // The user went back to no preference, so GTK's settings count again and their
                  // notifications are followed.
                  self.portalAnswered_ = false;
                  self.report(gtkSettingsBrightness());
                }
              }
              g_variant_unref(value);
            },
            nullptr, nullptr);
        g_dbus_connection_call(
            bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
            g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, watch->cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              const unsigned generation = GPOINTER_TO_UINT(data);
              GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
              auto& watch = currentWatch();
              if (!watch || watch->generation != generation) {
                if (reply) g_variant_unref(reply);
                return;
              }
              PlatformBrightness& self = PlatformBrightness::instance();
              // On an error, or when the scheme states no preference, portalAnswered_ is left as
              // it was and the value already recorded stands. In either case the time-out is
              // cancelled and start() completes, which is why it never fails.
              if (reply) {
                GVariant* value = g_variant_get_child_value(reply, 0);
                if (auto scheme = schemeFromVariant(value)) {
                  self.portalAnswered_ = true;
                  self.report(*scheme);
                }
                g_variant_unref(value);
                g_variant_unref(reply);
              }
              watch->timeout.cancel();
              watch->ready.resolve();
            },
            GUINT_TO_POINTER(generation));
      },
      GUINT_TO_POINTER(generation));
  return ready;
}

}  // namespace platform::ui
