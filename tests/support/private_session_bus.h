#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace testsupport {

// The states of a desktop user's keyring that the secret store meets.
enum class KeyringState {
  unlockedDefault,  // a default keyring, unlocked at login
  noDefault,        // no keyring yet (a new user, or another desktop)
  lockedDefault,    // a default keyring that was not unlocked at login
};

// A D-Bus session bus of the test's own (dbus-daemon with a private configuration that activates
// nothing, so no keyring or prompter starts by itself), optionally with gnome-keyring-daemon's
// Secret Service on it, its keyrings under `folder`. While it lives, this process's
// DBUS_SESSION_BUS_ADDRESS names it. The daemons are stopped by the destructor and are killed by
// the kernel should the test process die first (PR_SET_PDEATHSIG).
class PrivateSessionBus {
 public:
  // Starts the bus, or returns nullptr and sets `whyNot` (dbus-daemon missing or not starting).
  static std::unique_ptr<PrivateSessionBus> start(const std::filesystem::path& folder,
                                                  std::string* whyNot);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // GDBus keeps one session-bus connection per process, for the life of the process. So one
  // process can try only one session bus: the first call returns true, later ones false (with
  // `whyNot`). Under CTest every case runs in a process of its own.
  static bool claimProcessSessionBus(std::string* whyNot);

  // Starts gnome-keyring-daemon with its keyrings in `state` and waits until its Secret Service
  // is ready; false (with `whyNot`) when it is not installed or does not come up.
  bool startKeyring(std::string* whyNot, KeyringState state = KeyringState::unlockedDefault);
  // Stops the keyring daemon and waits until its name has left the bus.
  void stopKeyring();

  // Takes the Secret Service's name with a connection that never answers a call (a service that
  // hangs); false (with `whyNot`) when the name could not be had.
  bool startSilentSecretService(std::string* whyNot);

  // Starts the desktop's accessibility bus on this bus, as a session does (at-spi-bus-launcher,
  // which starts the accessibility bus's own dbus-daemon; the registry daemon comes by that bus's
  // activation), with accessibility switched on, and returns that bus's address; "" (with
  // `whyNot`) when it does not come up. It runs without a display (it names its bus on this bus
  // alone, not on a display's root window) and keeps its socket in this bus's folder. It leads a
  // process group of its own with what it starts (the bus's daemon, the registry): the destructor
  // stops that whole group; should this process die first, the launcher goes with it
  // (PR_SET_PDEATHSIG) and takes its bus along.
  std::string startAccessibilityBus(std::string* whyNot);

  // The object path of the service's default collection ("/" when it has none), and whether
  // that collection is locked.
  std::string defaultCollection() const;
  bool collectionLocked(const std::string& path) const;

  const std::string& address() const { return address_; }

 private:
  explicit PrivateSessionBus(std::filesystem::path folder) : folder_(std::move(folder)) {}
  bool spawnKeyring(bool unlockLogin, std::string* whyNot);
  bool hasSecretService() const;

  std::filesystem::path folder_;
  bool addressSet_ = false;
  std::optional<std::string> previousAddress_;
  std::string address_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  pid_t accessibilityPid_ = -1;
  GDBusConnection* connection_ = nullptr;  // our own, not the process's shared session bus
  // The process's shared session-bus connection, held with exit-on-close switched off: GDBus
  // would otherwise raise SIGTERM in this process when the bus goes away at the end of the test.
  GDBusConnection* sharedSession_ = nullptr;
  GDBusConnection* silentService_ = nullptr;
};

}  // namespace testsupport
