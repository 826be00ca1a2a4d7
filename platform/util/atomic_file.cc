#include "platform/util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {
namespace {

// The temporary file of a write of "name": ".name.tmp-" and the six characters mkostemp(3) puts
// in place of "XXXXXX" (letters and digits).
constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::string_view kTemplateTail = "XXXXXX";

std::string temporaryTemplate(const std::filesystem::path& target) {
  return "." + target.filename().string() + std::string(kTemporaryMarker) +
         std::string(kTemplateTail);
}

[[noreturn]] void throwErrno(int error, const std::string& what,
                             const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// The file that writing `path` must replace: `path` itself, or the end of its chain of symbolic
// links (relative link targets are taken relative to the link's folder).
std::filesystem::path resolveLinks(std::filesystem::path path) {
  for (int depth = 0;; ++depth) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      throwErrno(errno, "cannot inspect", path);
    }
    if (!S_ISLNK(info.st_mode)) return path;
    if (depth == 40) throwErrno(ELOOP, "too many symbolic links at", path);
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) throwErrno(error.value(), "cannot read the symbolic link", path);
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

void writeAll(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "cannot write", path);
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
}

// Removes the temporary files in `folder` whose target `owned` accepts; with `changedBefore`, only
// those last changed before it. Regular files only: whatever else carries such a name was not
// made here. What cannot be removed stays.
size_t removeTemporaryFiles(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view name)>& owned,
                            std::optional<std::chrono::system_clock::time_point> changedBefore) {
  size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::filesystem::path& entry = it->path();
    std::optional<std::string> target = interruptedWriteTarget(entry.filename().string());
    if (!target || !owned(*target)) continue;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (changedBefore && std::chrono::system_clock::from_time_t(info.st_mtime) >= *changedBefore) {
      continue;
    }
    if (::unlink(entry.c_str()) == 0) ++removed;
  }
  return removed;
}

void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "cannot open the folder", folder);
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename has happened all the same.
  if (result != 0 && error != EINVAL && error != EROFS) throwErrno(error, "cannot sync", folder);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         mode_t newFileMode) {
  const std::filesystem::path target = resolveLinks(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = target.filename().string();
  removeTemporaryFiles(
      folder, [&name](std::string_view candidate) { return candidate == name; },
      std::chrono::system_clock::now() - kStaleTemporaryFileAge);

  mode_t mode = newFileMode & 07777;
  bool exists = false;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    exists = true;
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    throwErrno(errno, "cannot inspect", target);
  }

  std::string temporary = (folder / temporaryTemplate(target)).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "cannot create a temporary file for", target);
  try {
    if (::fchmod(fd, mode) != 0) throwErrno(errno, "cannot set the mode of", temporary);
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
      // Best effort: only the owner's privileges decide whether this is allowed.
      (void)!::fchown(fd, existing.st_uid, existing.st_gid);
    }
    writeAll(fd, content, temporary);
    if (::fsync(fd) != 0) throwErrno(errno, "cannot sync", temporary);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throwErrno(errno, "cannot close", temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      throwErrno(errno, "cannot replace", target);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  syncFolder(folder);
}

std::optional<std::string> interruptedWriteTarget(std::string_view fileName) {
  const size_t tail = kTemporaryMarker.size() + kTemplateTail.size();
  // "." + at least one character of the name + ".tmp-" + six characters.
  if (fileName.size() < 1 + 1 + tail || fileName[0] != '.') return std::nullopt;
  std::string_view marker = fileName.substr(fileName.size() - tail, kTemporaryMarker.size());
  if (marker != kTemporaryMarker) return std::nullopt;
  for (char c : fileName.substr(fileName.size() - kTemplateTail.size())) {
    bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return std::nullopt;
  }
  return std::string(fileName.substr(1, fileName.size() - 1 - tail));
}

size_t removeInterruptedWrites(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& owned) {
  return removeTemporaryFiles(folder, owned, std::nullopt);
}

size_t removeInterruptedWrites(const std::filesystem::path& path) {
  std::filesystem::path target;
  try {
    target = resolveLinks(path);
  } catch (const std::system_error&) {
    return 0;
  }
  const std::string name = target.filename().string();
  return removeInterruptedWrites(target.parent_path(),
                                 [&name](std::string_view candidate) { return candidate == name; });
}

}  // namespace platform
