#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::testing_support {

namespace fs = std::filesystem;

// Makes a folder and everything in it unwritable for every thread and child of the process, as a
// read-only file system does: for root, whom file modes do not stop, by the immutable attribute
// (EPERM); otherwise by the folder's mode. Writable again at the end of the scope.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
    if (geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
      byMode_ = true;
      return;
    }
    std::vector<fs::path> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_symlink()) entries.push_back(it->path());
    }
    entries.push_back(folder_);  // the folder last: its entries are still reachable before
    for (const fs::path& entry : entries) {
      if (!setImmutable(entry, true)) {
        problem_ = entry.string() + ": " + std::strerror(errno);
        return;
      }
      immutable_.push_back(entry);
    }
  }
  ~ReadOnlyFolder() { writable(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Why the folder could not be made read-only; empty when it is.
  const std::string& problem() const { return problem_; }
  // The system's words for a write the folder refuses ("Operation not permitted").
  std::string refusal() const { return std::strerror(byMode_ ? EACCES : EPERM); }
  void writable() {
    for (auto it = immutable_.rbegin(); it != immutable_.rend(); ++it) setImmutable(*it, false);
    immutable_.clear();
    if (byMode_) fs::permissions(folder_, fs::perms::owner_all);
    byMode_ = false;
  }

 private:
  static bool setImmutable(const fs::path& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return done;
  }

  fs::path folder_;
  std::vector<fs::path> immutable_;
  bool byMode_ = false;
  std::string problem_;
};

}  // namespace orvanta::testing_support
