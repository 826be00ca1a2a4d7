#include "platform/util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {
namespace {

constexpr mode_t kLockFileMode = 0600;

int openLockFile(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
}

int operationOf(FileLock::Mode mode) {
  return mode == FileLock::Mode::exclusive ? LOCK_EX : LOCK_SH;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, Mode mode) {
  fd_ = openLockFile(path);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open the lock file " + path.string());
  }
  while (::flock(fd_, operationOf(mode)) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
  }
}

std::optional<FileLock> FileLock::tryLock(const std::filesystem::path& path, Mode mode) noexcept {
  int fd = openLockFile(path);
  if (fd < 0) return std::nullopt;
  while (::flock(fd, operationOf(mode) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

}  // namespace platform
