#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace orvanta::testing_support {

namespace fs = std::filesystem;

// Makes a folder read-only as a read-only file system does (a bind mount of its own in a private
// mount namespace: for root, file modes would not do); writable again at the end of the scope.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
    if (geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
      byMode_ = true;
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      problem_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      problem_ = std::strerror(errno);
    }
  }
  ~ReadOnlyFolder() { writable(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Why the folder could not be made read-only; empty when it is.
  const std::string& problem() const { return problem_; }
  void writable() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    if (byMode_) fs::permissions(folder_, fs::perms::owner_all);
    mounted_ = byMode_ = false;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
  bool byMode_ = false;
  std::string problem_;
};

}  // namespace orvanta::testing_support
