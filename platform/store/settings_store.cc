#include "platform/store/settings_store.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/json/bounded_json.h"
#include "platform/util/atomic_file.h"
#include "platform/util/file_lock.h"
#include "platform/util/home_directory.h"

namespace platform::store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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
// Every such write happens inside writeChanges, under the exclusive lock on `lockFile`, and the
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

using Strings = std::map<std::string, std::string, std::less<>>;

void applyTo(const SettingsStore::Changes& changes, Json& object) {
  if (changes.clearFirst) {
    for (auto it = object.begin(); it != object.end();) {
      it = it->is_string() ? object.erase(it) : std::next(it);
    }
  }
  for (const auto& [key, value] : changes.values) {
    if (value) {
      object[key] = *value;
    } else {
      object.erase(key);
    }
  }
}

void applyTo(const SettingsStore::Changes& changes, Strings& strings) {
  if (changes.clearFirst) strings.clear();
  for (const auto& [key, value] : changes.values) {
    if (value) {
      strings.insert_or_assign(key, *value);
    } else if (auto it = strings.find(key); it != strings.end()) {
      strings.erase(it);
    }
  }
}

// One write of `changes` into `file`: the critical section under the lock. Yields the strings the
// file holds afterwards; throws std::system_error, leaving the file as it was. Any thread.
Strings writeChanges(const fs::path& file, const fs::path& lockFile,
                     const SettingsStore::Changes& changes) {
  ensureFolder(file.parent_path());
  FileLock lock(lockFile);
  Json object = Json::object();
  if (std::optional<std::string> text = readWholeFile(file)) {
    if (std::optional<Json> parsed = parseObject(*text)) {
      object = std::move(*parsed);
    } else {
      keepAside(file, *text);
    }
  }
  applyTo(changes, object);
  if (!makePrivate(file)) throwErrno(errno, "cannot make private", file);
  writeFileAtomically(file, dumpJson(object), kFileMode);
  return stringsOf(object);
}

// The stores of this process, for writeEveryStoreNow (main thread only).
std::vector<SettingsStore*>& liveStores() {
  static auto* stores = new std::vector<SettingsStore*>();
  return *stores;
}

}  // namespace

// The write that runs on the worker pool, shared between the store and the write's task: the
// store waits on it when it goes away while a write runs, and the task finds the store gone.
// While `running`, the worker alone touches the input and the result.
struct SettingsStore::Writer {
  fs::path file;
  fs::path lockFile;
  // The input: an owned copy of the changes to write.
  Changes changes;
  // The result.
  Strings strings;
  std::exception_ptr error;

  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;
  // Counts the writes started, so that a task's end is matched to its write.
  std::uint64_t started = 0;
  // Null once the store is gone (main thread only).
  SettingsStore* owner = nullptr;

  void run() {
    try {
      strings = writeChanges(file, lockFile, changes);
      error = nullptr;
    } catch (...) {
      strings.clear();
      error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    running = false;
    finished.notify_all();
  }

  void waitUntilIdle() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return !running; });
  }
};

void SettingsStore::Changes::append(Changes later) {
  if (later.clearFirst) {
    // The strings these changes set go with the clear; their removals stay.
    clearFirst = true;
    std::erase_if(values, [](const auto& entry) { return entry.second.has_value(); });
  }
  for (auto& [key, value] : later.values) values.insert_or_assign(key, std::move(value));
}

fs::path defaultSettingsFile(std::string_view applicationId) {
  fs::path dataHome;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    dataHome = xdg;
  } else {
    dataHome = homeDirectory() / ".local" / "share";
  }
  return dataHome / applicationId / "shared_preferences.json";
}

SettingsStore::SettingsStore(fs::path file)
    : file_(std::move(file)), writer_(std::make_shared<Writer>()) {
  lockFile_ = file_;
  lockFile_ += ".lock";
  writer_->file = file_;
  writer_->lockFile = lockFile_;
  writer_->owner = this;
  if (!makePrivate(file_)) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "Cannot make the settings file %s private: %s",
          file_.c_str(), g_strerror(errno));
  }
  removeInterruptedWritesUnderLock(file_, lockFile_);
  reload();
  static const bool writesAtExit = std::atexit(&SettingsStore::writeEveryStoreNow) == 0;
  (void)writesAtExit;
  liveStores().push_back(this);
}

SettingsStore::~SettingsStore() {
  std::erase(liveStores(), this);
  writeNow();
  writer_->owner = nullptr;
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
  Changes changes;
  changes.values.emplace(std::move(key), std::move(value));
  change(std::move(changes));
}

void SettingsStore::remove(std::string key) {
  Changes changes;
  changes.values.emplace(std::move(key), std::nullopt);
  change(std::move(changes));
}

void SettingsStore::clear() { change(Changes{.clearFirst = true, .values = {}}); }

void SettingsStore::reload() {
  values_.clear();
  std::optional<std::string> text;
  try {
    text = readWholeFile(file_);
  } catch (const std::system_error& error) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "%s; the settings read as empty", error.what());
  }
  if (text) {
    if (std::optional<Json> object = parseObject(*text)) {
      values_ = stringsOf(*object);
    } else {
      g_log(kLogDomain, G_LOG_LEVEL_WARNING,
            "The settings file %s is not a JSON object; the settings read as empty",
            file_.c_str());
    }
  }
  if (writing_) applyTo(*writing_, values_);
  applyTo(pending_, values_);
}

platform::Future<void> SettingsStore::flush() {
  if (!writing_ && pending_.empty()) return platform::Future<void>::ready();
  platform::Promise<void> promise;
  waiters_.push_back(Waiter{.change = changes_, .promise = promise});
  startWrite();
  return promise.future();
}

void SettingsStore::change(Changes changes) {
  applyTo(changes, values_);
  pending_.append(std::move(changes));
  ++changes_;
  startWrite();
}

void SettingsStore::startWrite() {
  if (writing_ || pending_.empty()) return;
  writing_ = pending_;
  writingUpTo_ = changes_;
  writer_->changes = std::move(pending_);
  pending_ = Changes();
  {
    std::lock_guard lock(writer_->mutex);
    writer_->running = true;
    ++writer_->started;
  }
  // The task holds the writer and the number of its write; its end comes back to this thread's
  // main context.
  using Data = std::pair<std::shared_ptr<Writer>, std::uint64_t>;
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        const auto& [writer, write] = *static_cast<Data*>(g_task_get_task_data(G_TASK(result)));
        // Gone, or its result taken already (writeNow).
        SettingsStore* store = writer->owner;
        if (store == nullptr || !store->writing_ || write != writer->started) return;
        store->finishWrite(std::move(writer->strings), writer->error);
      },
      nullptr);
  g_task_set_task_data(task, new Data(writer_, writer_->started),
                       [](gpointer data) { delete static_cast<Data*>(data); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    static_cast<Data*>(data)->first->run();
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}

std::vector<SettingsStore::Waiter> SettingsStore::endWrite(Strings strings,
                                                          const std::exception_ptr& error) {
  Changes written = std::move(*writing_);
  writing_.reset();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& failure) {
      g_log(kLogDomain, G_LOG_LEVEL_WARNING, "The settings could not be written: %s",
            failure.what());
    }
    // Kept for the next write, under the changes made since.
    written.append(std::move(pending_));
    pending_ = std::move(written);
  } else {
    // What the file holds now, other processes' changes included, with the newer ones on top.
    values_ = std::move(strings);
    applyTo(pending_, values_);
  }
  std::vector<Waiter> carried;
  auto isCarried = [this](const Waiter& waiter) { return waiter.change <= writingUpTo_; };
  std::copy_if(waiters_.begin(), waiters_.end(), std::back_inserter(carried), isCarried);
  std::erase_if(waiters_, isCarried);
  return carried;
}

void SettingsStore::finishWrite(Strings strings, std::exception_ptr error) {
  const bool newer = !pending_.empty();
  std::vector<Waiter> carried = endWrite(std::move(strings), error);
  // A failed write is tried again with the next change, not at once.
  if (newer) startWrite();
  // Last: the waiters resume inline and may change the store again.
  for (const Waiter& waiter : carried) {
    if (error) {
      waiter.promise.reject(error);
    } else {
      waiter.promise.resolve();
    }
  }
}

void SettingsStore::writeNow() {
  std::vector<std::pair<Waiter, std::exception_ptr>> settled;
  if (writing_) {
    writer_->waitUntilIdle();
    // Taken here; the end of its task then finds nothing to do.
    const std::exception_ptr error = writer_->error;
    for (Waiter& waiter : endWrite(std::move(writer_->strings), error)) {
      settled.emplace_back(std::move(waiter), error);
    }
  }
  if (!pending_.empty()) {
    std::exception_ptr error;
    try {
      values_ = writeChanges(file_, lockFile_, pending_);
      applyTo(pending_, values_);
    } catch (const std::exception& failure) {
      error = std::current_exception();
      g_log(kLogDomain, G_LOG_LEVEL_WARNING, "The settings could not be written: %s",
            failure.what());
    }
    pending_ = Changes();
    for (Waiter& waiter : waiters_) settled.emplace_back(std::move(waiter), error);
    waiters_.clear();
  }
  // From the main loop: this may run in a destructor or at exit.
  for (auto& [waiter, error] : settled) {
    platform::detail::postToMainLoop([promise = waiter.promise, error = error, pending = waiter.pending] {
      if (error) {
        promise.reject(error);
      } else {
        promise.resolve();
      }
    });
  }
}

void SettingsStore::writeEveryStoreNow() {
  for (SettingsStore* store : liveStores()) store->writeNow();
}

}  // namespace platform::store
