#pragma once

// SettingsStore: the per-user key-value store of strings, kept in one JSON object file.
//
// Reads are served from memory (the file as it was at construction, at the last reload() or at
// this store's last write, with this store's changes on top). A change (setString, remove, clear)
// is seen by the readers at once and never waits for the file: the file work runs on GLib's worker
// pool, handed an owned copy of the changes, as a short critical section shared with every other
// process that uses the same file:
//   1. take an exclusive flock(2) on "<file>.lock" beside the file (created 0600, never deleted),
//   2. read the file afresh,
//   3. apply just this store's changes since its last write, in order,
//   4. write the file atomically (writeFileAtomically, mode 0600), release the lock.
// One write runs at a time; the changes made while it runs go together into the next one (last
// change wins per key). So two processes that write different keys lose nothing, a process killed
// half-way leaves either the old or the new file, and a killed process loses only the changes that
// no write had finished yet. flush() completes once every earlier change is in the file; a store
// that goes away writes what is left before it does (waiting for the write that runs), and so
// does every store at exit(); a process that ends with _exit() calls writeEveryStoreNow first.
//
// A process killed half-way through a change also leaves the temporary file of its write
// (".<file>.tmp-XXXXXX", holding the settings). Opening a store removes those of its file and of
// the file's copies aside while it holds the lock, which no live writer can hold at that time; when
// the lock is taken, opening does not wait for it and a later open removes them.
//
// Permissions: missing folders are created 0700, the file is 0600; an existing file with wider
// permissions is set to 0600 at construction and before each write.
//
// Values in the file that are not strings (written by something else) are invisible here and kept
// untouched by every change, clear() included.
//
// A file that cannot be parsed as a JSON object reads as empty; a warning names the file (never
// its content). Before the next write overwrites it, its content is copied aside to
// "<file>.corrupt" (or "<file>.<n>.corrupt" when that exists), so nothing is lost silently.
//
// Errors: a key or value that is not valid UTF-8 throws std::invalid_argument and changes nothing.
// A write that fails (std::system_error) leaves the file as it was and fails the flush() futures
// that wait for it; its warning names the file (never a value). Its changes stay in memory and go
// into the next write, which the next change or flush() starts. A file that exists but cannot be
// read is never overwritten. One thread: the store is used from the main loop's thread only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/pending_work.h"

namespace platform::store {

// "<data home>/<applicationId>/shared_preferences.json", where the data home is $XDG_DATA_HOME
// when it is an absolute path, else "<home>/.local/share".
std::filesystem::path defaultSettingsFile(std::string_view applicationId);

class SettingsStore {
 public:
  // Opens the store kept in `file` and reads it. Never throws for a missing, unreadable or
  // corrupt file (it reads as empty).
  explicit SettingsStore(std::filesystem::path file);
  // Waits for the write that runs, then writes the changes that no write took yet.
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  std::optional<std::string> getString(std::string_view key) const;
  bool containsKey(std::string_view key) const;
  // The keys that hold strings, sorted.
  std::vector<std::string> keys() const;

  void setString(std::string key, std::string value);
  // Removing a key that is not there changes no value (a write still runs, re-reading the file).
  void remove(std::string key);
  // Removes every string value.
  void clear();

  // Reads the file again, taking in what other processes wrote since; this store's changes that
  // are not in the file yet stay on top.
  void reload();

  // Completes when every change made before the call is in the file; fails with the error of the
  // write that was to carry them.
  platform::Future<void> flush();

  // Writes the changes of every store of this process on this thread, waiting for the writes that
  // run: for the end of the process. Runs at exit() by itself; call it before _exit().
  static void writeEveryStoreNow();

  // What a change does to the file, in order: when `clearFirst`, every string goes; then each of
  // `values` is set (or, when nullopt, the key is removed whatever its value).
  struct Changes {
    bool clearFirst = false;
    std::map<std::string, std::optional<std::string>, std::less<>> values;

    bool empty() const { return !clearFirst && values.empty(); }
    // These changes followed by `later`.
    void append(Changes later);
  };

 private:
  struct Writer;
  struct Waiter {
    std::uint64_t change;
    platform::Promise<void> promise;
    // A test settles the write before it destroys what resumes after it.
    std::shared_ptr<platform::PendingWork> pending = std::make_shared<platform::PendingWork>();
  };

  void change(Changes changes);
  void startWrite();
  // Takes in the end of the running write; yields the waiters it settles.
  std::vector<Waiter> endWrite(std::map<std::string, std::string, std::less<>> strings,
                               const std::exception_ptr& error);
  void finishWrite(std::map<std::string, std::string, std::less<>> strings,
                   std::exception_ptr error);
  void writeNow();

  std::filesystem::path file_;
  std::filesystem::path lockFile_;
  std::map<std::string, std::string, std::less<>> values_;
  // Changes that no write has taken yet, and those of the write that runs.
  Changes pending_;
  std::optional<Changes> writing_;
  // Changes are counted; the last one that the running write carries.
  std::uint64_t changes_ = 0;
  std::uint64_t writingUpTo_ = 0;
  std::vector<Waiter> waiters_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace platform::store
