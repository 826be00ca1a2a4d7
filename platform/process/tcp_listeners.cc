#include "platform/process/tcp_listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::process {
namespace {

constexpr char kListenState[] = "0A";

// Adds the inodes of the listening sockets on `port` in the table at `path` (lines of "sl
// local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode …", the
// address in hexadecimal as "ADDRESS:PORT"). False when the table cannot be opened.
bool addListeningInodes(const char* path, int port, std::set<unsigned long>& inodes) {
  std::ifstream table(path);
  if (!table) return false;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState || inode == 0) continue;
    unsigned value = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    auto [end, error] = std::from_chars(first, last, value, 16);
    if (error == std::errc() && end == last && static_cast<int>(value) == port) inodes.insert(inode);
  }
  return true;
}

bool isNumber(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Whether one of `pid`'s descriptors is a socket of `inodes`.
bool holdsSocket(const std::string& pid, const std::set<unsigned long>& inodes) {
  std::string folder = "/proc/" + pid + "/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors == nullptr) return false;  // gone, or another user's
  bool found = false;
  char target[64];
  constexpr std::string_view kPrefix = "socket:[";
  while (!found) {
    dirent* entry = readdir(descriptors);
    if (entry == nullptr) break;
    if (!isNumber(entry->d_name)) continue;
    std::string link = folder + "/" + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    std::string_view text(target, static_cast<size_t>(length));
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
    text = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    unsigned long inode = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), inode);
    found = error == std::errc() && end == text.data() + text.size() && inodes.contains(inode);
  }
  closedir(descriptors);
  return found;
}

}  // namespace

std::vector<pid_t> processesListeningOnTcpPort(int port) {
  std::set<unsigned long> inodes;
  if (!addListeningInodes("/proc/net/tcp", port, inodes)) {
    throw std::runtime_error("cannot read /proc/net/tcp");
  }
  addListeningInodes("/proc/net/tcp6", port, inodes);
  std::set<pid_t> pids;
  if (inodes.empty()) return {};
  DIR* processes = opendir("/proc");
  if (processes == nullptr) throw std::runtime_error("cannot read /proc");
  while (dirent* entry = readdir(processes)) {
    if (!isNumber(entry->d_name)) continue;
    if (holdsSocket(entry->d_name, inodes)) pids.insert(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  closedir(processes);
  return {pids.begin(), pids.end()};
}

}  // namespace platform::process
