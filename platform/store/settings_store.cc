#include "platform/store/settings_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/json/bounded_json.h"
#include "platform/util/atomic_file.h"
#include "platform/util/file_lock.h"
#include "platform/util/home_directory.h"

namespace platform::store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr char kLogDomain[] = "platform.store";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
// The name ending of the copies aside of a corrupt file.
constexpr std::string_view kCopyAsideSuffix = ".corrupt";

[[noreturn]] void throwErrno(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// The whole file, or nullopt when it does not exist. Throws for every other failure.
std::optional<std::string> readWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno(errno, "cannot open the settings file", path);
  }
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throwErrno(error, "cannot read the settings file", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// The JSON object in `text` ("" counts as an empty object), or nullopt when it is anything else.
std::optional<Json> parseObject(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json parsed = readJsonOrDiscarded<Json>(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::map<std::string, std::string, std::less<>> stringsOf(const Json& object) {
  std::map<std::string, std::string, std::less<>> strings;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) strings.emplace(key, value.get<std::string>());
  }
  return strings;
}

// Creates `folder` and its missing parents with mode 0700; existing folders are left as they are.
void ensureFolder(const fs::path& folder) {
  if (folder.empty()) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throwErrno(ENOTDIR, "not a folder:", folder);
    return;
  }
  if (folder.has_parent_path() && folder.parent_path() != folder)
    ensureFolder(folder.parent_path());
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    if (errno == EEXIST) return;
    throwErrno(errno, "cannot create the folder", folder);
  }
  // mkdir's mode passes through the umask; the folder must be exactly 0700.
  ::chmod(folder.c_str(), kFolderMode);
}

// Sets an existing file to 0600 (the file holds session tokens). Returns false on failure.
bool makePrivate(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return errno == ENOENT;
  if ((info.st_mode & 07777) == kFileMode) return true;
  return ::chmod(file.c_str(), kFileMode) == 0;
}

void requireUtf8(const std::string& text, const char* what) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw std::invalid_argument(std::string("settings ") + what + " is not valid UTF-8");
  }
}

// Copies the content of a corrupt settings file to the first free "<file>.corrupt",
// "<file>.1.corrupt", ... beside it. Runs under the lock, so no other writer picks the same name.
void keepAside(const fs::path& file, const std::string& content) {
  for (int n = 0;; ++n) {
    fs::path aside = file;
    aside += (n == 0 ? "" : "." + std::to_string(n)) + std::string(kCopyAsideSuffix);
    struct stat info {};
    if (::lstat(aside.c_str(), &info) == 0) continue;
    writeFileAtomically(aside, content, kFileMode);
    g_log(kLogDomain, G_LOG_LEVEL_WARNING,
          "The settings file %s was not a JSON object; its content is kept in %s", file.c_str(),
          aside.c_str());
    return;
  }
}

// Whether `name` is one of the copies aside of the settings file `fileName` (keepAside).
bool isCopyAside(std::string_view name, const std::string& fileName) {
  // "<file>.corrupt" or "<file>.<n>.corrupt".
  if (!name.starts_with(fileName) || !name.ends_with(kCopyAsideSuffix)) return false;
  if (name.size() < fileName.size() + kCopyAsideSuffix.size()) return false;
  std::string_view number = name.substr(fileName.size());
  number.remove_suffix(kCopyAsideSuffix.size());
  if (number.empty()) return true;
  return number.size() >= 2 && number[0] == '.' &&
         number.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Removes the temporary files that writes of the settings file or of its copies aside left when
// their process was killed between creating and renaming them (they may hold tokens).
//
// Every such write happens inside applyChange, under the exclusive lock on `lockFile`, and the
// lock goes with its holder's death. So while this process holds the lock, no other process is
// writing, and every temporary file of these names belongs to a writer that is gone. When another
// process holds the lock, it may be writing right now: its temporary file stays, and nothing here
// waits for it; the next open cleans up. (Without a folder there is no lock file and nothing to
// clean.)
void removeInterruptedWritesUnderLock(const fs::path& file, const fs::path& lockFile) {
  std::optional<FileLock> lock = FileLock::tryLock(lockFile);
  if (!lock) return;
  removeInterruptedWrites(file);
  const std::string fileName = file.filename().string();
  removeInterruptedWrites(file.parent_path(), [&fileName](std::string_view name) {
    return isCopyAside(name, fileName);
  });
}

}  // namespace

fs::path defaultSettingsFile(std::string_view applicationId) {
  fs::path dataHome;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    dataHome = xdg;
  } else {
    dataHome = homeDirectory() / ".local" / "share";
  }
  return dataHome / applicationId / "shared_preferences.json";
}

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) {
  lockFile_ = file_;
  lockFile_ += ".lock";
  if (!makePrivate(file_)) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "Cannot make the settings file %s private: %s",
          file_.c_str(), g_strerror(errno));
  }
  removeInterruptedWritesUnderLock(file_, lockFile_);
  reload();
}

std::optional<std::string> SettingsStore::getString(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool SettingsStore::containsKey(std::string_view key) const { return values_.contains(key); }

std::vector<std::string> SettingsStore::keys() const {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& entry : values_) keys.push_back(entry.first);
  return keys;
}

void SettingsStore::setString(std::string key, std::string value) {
  requireUtf8(key, "key");
  requireUtf8(value, "value");
  applyChange([&](Json& object) { object[key] = value; });
}

void SettingsStore::remove(std::string key) {
  applyChange([&](Json& object) { object.erase(key); });
}

void SettingsStore::clear() {
  applyChange([](Json& object) {
    for (auto it = object.begin(); it != object.end();) {
      it = it->is_string() ? object.erase(it) : std::next(it);
    }
  });
}

void SettingsStore::reload() {
  values_.clear();
  std::optional<std::string> text;
  try {
    text = readWholeFile(file_);
  } catch (const std::system_error& error) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "%s; the settings read as empty", error.what());
    return;
  }
  if (!text) return;
  std::optional<Json> object = parseObject(*text);
  if (!object) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING,
          "The settings file %s is not a JSON object; the settings read as empty", file_.c_str());
    return;
  }
  values_ = stringsOf(*object);
}

template <class Change>
void SettingsStore::applyChange(const Change& change) {
  ensureFolder(file_.parent_path());
  FileLock lock(lockFile_);
  Json object = Json::object();
  if (std::optional<std::string> text = readWholeFile(file_)) {
    if (std::optional<Json> parsed = parseObject(*text)) {
      object = std::move(*parsed);
    } else {
      keepAside(file_, *text);
    }
  }
  change(object);
  if (!makePrivate(file_)) throwErrno(errno, "cannot make private", file_);
  writeFileAtomically(file_, dumpJson(object), kFileMode);
  values_ = stringsOf(object);
}

}  // namespace platform::store
