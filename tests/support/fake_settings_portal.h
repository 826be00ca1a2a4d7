#pragma once

// A stand-in for the desktop portal's settings interface (org.freedesktop.portal.Settings) on a
// private session bus of its own (a real dbus-daemon in a temporary directory), for tests of the
// desktop's light and dark setting. While it lives, DBUS_SESSION_BUS_ADDRESS names its bus.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class FakeSettingsPortal {
 public:
  // `colorScheme`: 0 no preference, 1 prefer dark, 2 prefer light. False from ok() when the bus
  // or the name could not be had (the caller skips).
  explicit FakeSettingsPortal(std::uint32_t colorScheme);
  ~FakeSettingsPortal();
  FakeSettingsPortal(const FakeSettingsPortal&) = delete;
  FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;

  bool ok() const { return owned_; }
  const std::string& address() const { return address_; }
  // Changes the answer of Read and emits SettingChanged.
  void setColorScheme(std::uint32_t colorScheme);
  int reads() const { return reads_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  std::uint32_t colorScheme_;
  int reads_ = 0;
};

}  // namespace testsupport
