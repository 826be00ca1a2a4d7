#pragma once

// Which messages on GLib's log fail the test case they come in: the warnings and criticals of
// GLib, GTK and the libraries under them (every log domain but the project's own), less the known
// messages of the platform listed below with their reason. The project's own warnings (no domain,
// or a domain of its own) are its diagnostics, which the tests read where they matter.
//
// Header only and without GoogleTest: the end-to-end probe, loaded into the app, uses it too.

#include <glib.h>

#include <string>
#include <string_view>

namespace testsupport {

struct KnownPlatformMessage {
  std::string_view domain;
  // How the message begins.
  std::string_view start;
  std::string_view reason;
};

inline constexpr KnownPlatformMessage kKnownPlatformMessages[] = {
    {"Gtk", "Locale not supported by C library",
     "the test machine need not have the locale that LANG names (a fresh Debian has only C and "
     "C.UTF-8); GTK then goes on in the C locale, which no test depends on: the app's language "
     "comes from LANGUAGE"},
};

// The log domains of the project's own code: none (the app's logger, the launcher) and the
// platform layer's ("platform.store").
inline bool isOwnLogDomain(const char* domain) {
  return domain == nullptr || *domain == '\0' || std::string_view(domain).starts_with("platform.");
}

inline const KnownPlatformMessage* knownPlatformMessage(const char* domain, std::string_view text) {
  for (const KnownPlatformMessage& known : kKnownPlatformMessages) {
    if (domain != nullptr && known.domain == domain && text.starts_with(known.start)) {
      return &known;
    }
  }
  return nullptr;
}

// Whether a message at `level` (its G_LOG_LEVEL_MASK part) fails the case it comes in.
inline bool failsTheCase(GLogLevelFlags level, const char* domain, std::string_view text) {
  if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) == 0) return false;
  return !isOwnLogDomain(domain) && knownPlatformMessage(domain, text) == nullptr;
}

// "Gtk-CRITICAL", "GLib-GObject-WARNING": the domain and level as GLib prints them.
inline const char* levelName(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  return "MESSAGE";
}

// What a log writer is given, read from its fields.
struct LogMessage {
  GLogLevelFlags level;
  const char* domain = nullptr;  // none for the project's own logger
  const char* text = "";
};

inline LogMessage readLogFields(GLogLevelFlags flags, const GLogField* fields, gsize count) {
  LogMessage message{static_cast<GLogLevelFlags>(flags & G_LOG_LEVEL_MASK)};
  for (gsize i = 0; i < count; ++i) {
    if (fields[i].length >= 0) continue;  // only text fields are of interest here
    const char* value = static_cast<const char*>(fields[i].value);
    if (g_strcmp0(fields[i].key, "MESSAGE") == 0) message.text = value;
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) message.domain = value;
  }
  return message;
}

// "Gtk-CRITICAL: <text>", for a message that fails the case (it has a domain).
inline std::string describe(const LogMessage& message) {
  return std::string(message.domain) + "-" + levelName(message.level) + ": " + message.text;
}

}  // namespace testsupport
