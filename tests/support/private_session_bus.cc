/*
 * Gives a test process a D-Bus session bus of its own and puts real or mute services on it.
 * start() launches dbus-daemon, learns its address through a pipe, points DBUS_SESSION_BUS_ADDRESS
 * at it and opens two connections, of which connection_ carries the later queries. The keyring and
 * accessibility daemons are forked by the same spawnDaemon() with a small environment that names
 * address_, then polled over the bus. Teardown runs the other way: services while the bus still
 * answers, then the connections, the bus and last the environment variable.
 */
#include "tests/support/private_session_bus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string findProgram(const char* name) {
  gchar* found = g_find_program_in_path(name);
  std::string path = found ? found : "";
  g_free(found);
  return path;
}

// Starts a daemon with exactly `environment`, stdin from `stdinFd` (or /dev/null), stdout and
// stderr appended to `log`, and `fd3` (when not -1) as its descriptor 3. Everything the child
// needs is prepared before fork(), since this process may have threads by now.
pid_t spawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  int stdinFd, int fd3, const fs::path& log, bool ownGroup = false) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  // O_APPEND keeps the first keyring run's output when lockedDefault starts a second one. The
  // dup2() copies in the child do not carry O_CLOEXEC, so they survive execve().
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork() and prctl(), and then the death signal would never
    // come; a changed parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // Set before execve(), so what the daemon starts is born into the group, whose id is the
    // daemon's pid; stopGroup() can therefore signal -pid.
    if (ownGroup) ::setpgid(0, 0);
    ::dup2(stdinFd >= 0 ? stdinFd : nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    // Comes after the log was copied to 1 and 2, since the log may itself be descriptor 3 and
    // would be replaced here. Closing then starts at 4 to spare this copy, or at 3 when there is
    // none.
    if (fd3 >= 0) ::dup2(fd3, 3);
    ::syscall(SYS_close_range, fd3 >= 0 ? 4u : 3u, UINT_MAX, 0u);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  return pid;
}

// SIGTERM, then SIGKILL when the process has not ended within two seconds; always reaped.
void stopDaemon(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  // waitpid() gives 0 only while the child still runs. The pid (just reaped) and -1 (no such
  // child) both end the loop, so a daemon that is already gone does not cost the two seconds.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid = -1;
}

// The same for a daemon that leads a process group of its own, and for what it started in it:
// SIGTERM to the group, then SIGKILL to it when the leader has not ended within two seconds.
void stopGroup(pid_t& pid) {
  // Without this check a pid of -1 would become kill(1), a signal to init, and 0 would signal this
  // process's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // What the leader started and left (its bus, the registry) goes with the group.
  ::kill(-pid, SIGKILL);
  pid = -1;
}

bool exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

// Tries done() before looking at the clock, so the condition is tested at least once. A slow
// done() can overrun the timeout: with 10 s, a bus call of up to 2 s begun at 9.9 s may end at
// about 11.9 s, and its success still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string tail(const fs::path& log) {
  std::string text = readFile(log);
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

// One line from `fd`, waiting at most `timeout`; "" on end of file or time-out.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.empty() || line.back() != '\n') {
    // The deadline covers the whole line, not each byte: if the first byte of a 10 s wait comes
    // after 4 s, the rest has 6 s. A line cut short is dropped.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    line += c;
  }
  line.pop_back();
  return line;
}

}  // namespace

bool PrivateSessionBus::claimProcessSessionBus(std::string* whyNot) {
  // Stays set for the life of the process, so a start() that fails later has still used up the one
  // try.
  static bool claimed = false;
  if (claimed) {
    *whyNot = "this process has already used a session bus of its own; run one case per process";
    return false;
  }
  claimed = true;
  return true;
}

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::start(const fs::path& folder,
                                                            std::string* whyNot) {
  if (!claimProcessSessionBus(whyNot)) return nullptr;
  std::string daemon = findProgram("dbus-daemon");
  if (daemon.empty()) {
    *whyNot = "dbus-daemon is not installed";
    return nullptr;
  }
  // Made before anything is started, so each early return below runs the destructor, which undoes
  // as much as was done. The constructor is private, hence new rather than make_unique.
  std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus(folder));
  fs::create_directories(folder);
  const fs::path config = folder / "bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it. With unix:dir= the daemon picks the socket's name itself, so its address
  // is known only once printed.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
         "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
         "busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << folder.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int addressPipe[2];
  if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
    *whyNot = "pipe failed";
    return nullptr;
  }
  const char* path = std::getenv("PATH");
  // --print-address=3 matches the fd3 argument, the pipe's write end. --nofork keeps the daemon
  // our direct child, so busPid_ is the process to signal and reap.
  bus->busPid_ =
      spawnDaemon({daemon, "--nofork", "--config-file=" + config.string(), "--print-address=3"},
                  {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, -1, addressPipe[1],
                  folder / "dbus-daemon.log");
  ::close(addressPipe[1]);
  // Our copy of the write end had to be closed first: otherwise a daemon that dies early would
  // cause no end of file, and this would wait the full 10 s.
  bus->address_ = readLine(addressPipe[0], 10s);
  ::close(addressPipe[0]);
  if (bus->address_.empty()) {
    *whyNot = "dbus-daemon did not start: " + tail(folder / "dbus-daemon.log");
    return nullptr;
  }

  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    bus->previousAddress_ = previous;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  bus->addressSet_ = true;

  GError* error = nullptr;
  // Must follow setenv(): GDBus takes the address from the environment when it makes the shared
  // connection, and other users of the session bus in this process then get the same one.
  bus->sharedSession_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus->sharedSession_ == nullptr) {
    *whyNot = std::string("cannot connect to the private bus: ") + error->message;
    g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus->sharedSession_, FALSE);
  bus->connection_ = g_dbus_connection_new_for_address_sync(
      bus->address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus->connection_ == nullptr) {
    *whyNot = std::string("cannot connect to the private bus: ") + error->message;
    g_error_free(error);
    return nullptr;
  }
  return bus;
}

// Also runs for a bus that start() gave up on, so each step passes over what was never set up.
// stopKeyring() comes first because it asks over connection_ whether the name is gone.
PrivateSessionBus::~PrivateSessionBus() {
  stopKeyring();
  stopGroup(accessibilityPid_);
  if (silentService_ != nullptr) {
    g_dbus_connection_close_sync(silentService_, nullptr, nullptr);
    g_object_unref(silentService_);
  }
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (sharedSession_ != nullptr) g_object_unref(sharedSession_);
  stopDaemon(busPid_);
  if (!addressSet_) return;
  if (previousAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

bool PrivateSessionBus::startKeyring(std::string* whyNot, KeyringState state) {
  switch (state) {
    case KeyringState::unlockedDefault:
      return spawnKeyring(true, whyNot);
    case KeyringState::noDefault:
      if (!spawnKeyring(false, whyNot)) return false;
      if (defaultCollection() != "/") {
        *whyNot = "the fresh keyring daemon has a default keyring";
        return false;
      }
      return true;
    case KeyringState::lockedDefault: {
      // A first run makes the login keyring; the next one starts with it locked, as after a
      // login that did not unlock it.
      if (!spawnKeyring(true, whyNot)) return false;
      // Has to wait for the name to leave the bus, or the second run's readiness check could be
      // met by the first daemon.
      stopKeyring();
      if (!spawnKeyring(false, whyNot)) return false;
      const std::string collection = defaultCollection();
      if (collection == "/" || !collectionLocked(collection)) {
        *whyNot = "the keyring daemon did not start with its default keyring locked";
        return false;
      }
      return true;
    }
  }
  return false;
}

// With `unlockLogin`, the daemon reads the login keyring's password from stdin and creates that
// keyring unlocked (an empty password makes it ask through a prompter instead); without, it
// starts with whatever keyrings the folder holds, locked.
bool PrivateSessionBus::spawnKeyring(bool unlockLogin, std::string* whyNot) {
  std::string daemon = findProgram("gnome-keyring-daemon");
  if (daemon.empty()) {
    *whyNot = "gnome-keyring-daemon is not installed";
    return false;
  }
  const fs::path home = folder_ / "keyring-home";
  const fs::path runtime = folder_ / "keyring-run";
  fs::create_directories(home / ".local/share");
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);

  int passwordPipe[2] = {-1, -1};
  std::vector<std::string> argv{daemon, "--foreground", "--components=secrets"};
  if (unlockLogin) {
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) {
      *whyNot = "pipe failed";
      return false;
    }
    const std::string password = "keyring-test-password";
    // Written before a reader exists: the 21 bytes fit in the pipe's buffer, so this does not
    // block. Closing the write end afterwards gives the daemon end of file right behind the
    // password.
    if (::write(passwordPipe[1], password.data(), password.size()) !=
        static_cast<ssize_t>(password.size())) {
      *whyNot = "cannot pass the keyring password";
      return false;
    }
    ::close(passwordPipe[1]);
    argv.insert(argv.begin() + 2, "--unlock");
  }
  const char* path = std::getenv("PATH");
  const fs::path log = folder_ / "gnome-keyring.log";
  keyringPid_ =
      spawnDaemon(argv,
                  {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + home.string(),
                   "XDG_DATA_HOME=" + (home / ".local/share").string(),
                   "XDG_CONFIG_HOME=" + (home / ".config").string(),
                   "XDG_CACHE_HOME=" + (home / ".cache").string(),
                   "XDG_RUNTIME_DIR=" + runtime.string(), "DBUS_SESSION_BUS_ADDRESS=" + address_},
                  passwordPipe[0], -1, log);
  if (passwordPipe[0] >= 0) ::close(passwordPipe[0]);

  // With unlockLogin, owning the name is not enough, as the caller expects a default collection
  // too. Without it, "/" can be the right final answer (noDefault), so the name alone has to do.
  bool ready = waitFor(
      [&] {
        return exited(keyringPid_) ||
               (hasSecretService() && (!unlockLogin || defaultCollection() != "/"));
      },
      10s);
  if (!ready || exited(keyringPid_)) {
    *whyNot = "gnome-keyring-daemon did not come up: " + tail(log);
    stopKeyring();
    return false;
  }
  return true;
}

void PrivateSessionBus::stopKeyring() {
  // Returning here also spares the destructor a 5 s wait when the silent service, not a keyring
  // daemon, holds the name.
  if (keyringPid_ <= 0) return;
  stopDaemon(keyringPid_);
  // The bus frees the name when it sees the connection close, which can lag behind the process's
  // end. A time-out here is not reported.
  waitFor([&] { return !hasSecretService(); }, 5s);
}

std::string PrivateSessionBus::startAccessibilityBus(std::string* whyNot) {
  const char* launcher = "/usr/libexec/at-spi-bus-launcher";
  if (::access(launcher, X_OK) != 0) {
    *whyNot = std::string(launcher) + " is not installed (Debian's at-spi2-core)";
    return "";
  }
  const fs::path runtime = folder_ / "a11y-run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const char* path = std::getenv("PATH");
  const fs::path log = folder_ / "at-spi-bus-launcher.log";
  // The last argument gives the launcher its own group, so stopGroup() reaches its children too.
  // The memory backend keeps GSettings from reading or changing the user's stored settings.
  accessibilityPid_ = spawnDaemon(
      {launcher, "--launch-immediately", "--a11y=1"},
      {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + folder_.string(),
       "XDG_RUNTIME_DIR=" + runtime.string(), "GSETTINGS_BACKEND=memory",
       "DBUS_SESSION_BUS_ADDRESS=" + address_},
      -1, -1, log, true);
  std::string address;
  // The result is ignored because the wait also ends with true when the launcher has died; only a
  // non-empty address means success.
  waitFor(
      [&] {
        // exited() has reaped the launcher, so its pid is cleared at once and no later stopGroup()
        // can signal a number that may belong to another process.
        if (exited(accessibilityPid_)) {
          ::kill(-accessibilityPid_, SIGKILL);  // what it started before it ended
          accessibilityPid_ = -1;
          return true;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply == nullptr) return false;
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = text ? text : "";
        g_variant_unref(reply);
        return !address.empty();
      },
      10s);
  if (address.empty()) {
    *whyNot = "the accessibility bus did not come up: " + tail(log);
    stopGroup(accessibilityPid_);
  }
  return address;
}

// Asks the bus daemon, not the service, so the answer comes even when the name's owner hangs. A
// failed call counts as not owned.
bool PrivateSessionBus::hasSecretService() const {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::string PrivateSessionBus::defaultCollection() const {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // A failed call reads as "no default collection", which makes the wait in spawnKeyring() try
  // again.
  if (reply == nullptr) return "/";
  const gchar* collection = nullptr;
  g_variant_get(reply, "(&o)", &collection);
  std::string path = collection;
  g_variant_unref(reply);
  return path;
}

bool PrivateSessionBus::collectionLocked(const std::string& path) const {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.secrets", path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // On failure the answer is "not locked", so startKeyring() reports lockedDefault as failed
  // rather than assuming it.
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

namespace {

// Drops every call that reaches the silent service, so none is ever answered.
GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // GDBus runs filters on its worker thread and hands over ownership of the message, so a filter
  // must return it or release it. Null ends its handling, so not even an "unknown method" error
  // goes back and the caller waits for its own time-out.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

// Uses a connection of its own because the filter swallows incoming calls on it, while connection_
// must stay usable. It is held until the destructor, since closing it gives up the name.
bool PrivateSessionBus::startSilentSecretService(std::string* whyNot) {
  GError* error = nullptr;
  silentService_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (silentService_ == nullptr) {
    *whyNot = std::string("cannot connect to the private bus: ") + error->message;
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      silentService_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  // With flags 0 the bus puts a second claimant in a queue and answers 2, for example when the
  // keyring daemon already owns the name; a failed call leaves 0. Both count as failure.
  if (result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    *whyNot = "cannot own the Secret Service's name";
    return false;
  }
  g_dbus_connection_add_filter(silentService_, &dropCalls, nullptr, nullptr);
  return true;
}

}  // namespace testsupport
