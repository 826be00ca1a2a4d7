#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// An flock(2) on a lock file, held for the life of the object. Such locks are between open files,
// so they also keep two stores of one process apart, and the system releases them when the holder
// dies: a lock can never outlive the process that took it.
class FileLock {
 public:
  enum class Mode { exclusive, shared };

  // Opens `path` (created 0600 when missing; the folder must exist) and waits for the lock.
  // Throws std::system_error naming the path.
  explicit FileLock(const std::filesystem::path& path, Mode mode = Mode::exclusive);

  // The lock when nobody holds it now, else nullopt (also when the lock file cannot be opened).
  // Never waits and never throws.
  static std::optional<FileLock> tryLock(const std::filesystem::path& path,
                                         Mode mode = Mode::exclusive) noexcept;

  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace platform
