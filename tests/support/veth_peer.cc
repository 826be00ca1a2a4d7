/*
 * Gives a test a second network endpoint on the same machine: a veth pair with one end in the
 * current network namespace and the other in a new one. The constructor makes the namespace,
 * derives addresses and link names from the process id, and sets up both ends with the ip and
 * nsenter programs. Two descriptors, own_ and peer_, hold the namespaces until release(). A thread
 * that calls enter() moves to the peer's side.
 */
#include "tests/support/veth_peer.h"

#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace testsupport {

namespace {

// Runs `argv` to its end; throws Unavailable with its error output when it fails.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& each : argv) args.push_back(const_cast<char*>(each.c_str()));
  // The spawn call needs a null-terminated array; its pointers borrow from `argv`, which outlives
  // the call.
  args.push_back(nullptr);
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                              nullptr, &errors, &status, &error);
  std::string why = ran ? std::string(errors ? errors : "") : std::string(error->message);
  g_free(errors);
  if (error) g_error_free(error);
  // Covers both a program that could not be started, where `error` is set, and one that ran but
  // exited with a failure, where its error output explains why.
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) {
    std::string command;
    for (const std::string& each : argv) command += (command.empty() ? "" : " ") + each;
    throw VethPeer::Unavailable(command + ": " + why);
  }
}

std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

VethPeer::VethPeer() {
  if (geteuid() != 0) throw Unavailable("a network namespace needs root");
  // Network namespaces belong to threads, hence thread-self rather than self, which would name the
  // main thread's.
  own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own_ < 0) throw Unavailable(errorText("this thread's network namespace"));
  // The new namespace is made on this thread, which goes back at once; a descriptor keeps it.
  if (unshare(CLONE_NEWNET) != 0) {
    // Taken before close(), which may overwrite errno.
    std::string why = errorText("unshare");
    close(own_);
    throw Unavailable(why);
  }
  peer_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (setns(own_, CLONE_NEWNET) != 0) {
    // The thread would stay in the empty namespace: nothing after this could be trusted.
    g_error("cannot return to the test's network namespace: %s", std::strerror(errno));
  }
  if (peer_ < 0) {
    close(own_);
    throw Unavailable("the new network namespace cannot be held");
  }
  // The low 15 bits of the process id choose a block of four addresses. For 20000 the second
  // number is 18 + 1 = 19, the third 312 & 255 = 56 and the base 32 << 2 = 128, so the host ends
  // in 129 and the peer in 130.
  const int id = static_cast<int>(getpid());
  const std::string subnet =
      "198." + std::to_string(18 + ((id >> 14) & 1)) + "." + std::to_string((id >> 6) & 255) + ".";
  const int base = (id & 63) << 2;
  hostAddress_ = subnet + std::to_string(base + 1);
  peerAddress_ = subnet + std::to_string(base + 2);
  hostLink_ = "orv" + std::to_string(id) + "h";
  const std::string peerLink = "orv" + std::to_string(id) + "p";
  // Child processes reach the namespace through this process's descriptor table, since
  // close-on-exec keeps them from inheriting peer_ itself.
  const std::string peerNamespace = "/proc/" + std::to_string(id) + "/fd/" + std::to_string(peer_);
  try {
    run({"ip", "link", "add", hostLink_, "type", "veth", "peer", "name", peerLink, "netns",
         peerNamespace});
    run({"ip", "address", "add", hostAddress_ + "/30", "dev", hostLink_});
    run({"ip", "link", "set", hostLink_, "up"});
    run({"nsenter", "--net=" + peerNamespace, "ip", "address", "add", peerAddress_ + "/30", "dev",
         peerLink});
    run({"nsenter", "--net=" + peerNamespace, "ip", "link", "set", peerLink, "up"});
  } catch (...) {
    // The destructor does not run when a constructor throws, so the cleanup has to happen here.
    release();
    throw;
  }
}

VethPeer::~VethPeer() { release(); }

void VethPeer::release() {
  if (peer_ < 0) return;
  // Deleting one end deletes the other; the namespace goes once nothing holds it any more.
  const char* argv[] = {"ip", "link", "delete", hostLink_.c_str(), nullptr};
  g_spawn_sync(
      nullptr, const_cast<char**>(argv), nullptr,
      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  close(peer_);
  close(own_);
  // Marks the object as released, which makes a further call return at once.
  peer_ = -1;
}

// Moves just the calling thread, which stays there until it switches back itself; threads it
// starts afterwards begin in the peer's namespace.
bool VethPeer::enter() const { return setns(peer_, CLONE_NEWNET) == 0; }

}  // namespace testsupport
