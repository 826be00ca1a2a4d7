#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories; returns the path.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& content);

// The whole content of `path` ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);

// The permission bits of `path` (as in 0644), or -1 when it cannot be read.
int modeOf(const std::filesystem::path& path);

}  // namespace testsupport
