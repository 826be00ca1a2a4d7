#pragma once

// SettingsStore: the per-user key-value store of strings, kept in one JSON object file.
//
// Reads are served from memory (the file as it was at construction, at the last reload() or at
// this store's last change). Every change (setString, remove, clear) is a short critical section
// shared with every other process that uses the same file:
//   1. take an exclusive flock(2) on "<file>.lock" beside the file (created 0600, never deleted),
//   2. read the file afresh,
//   3. apply just that one change,
//   4. write the file atomically (writeFileAtomically, mode 0600), release the lock.
// So two processes that write different keys lose nothing, and a process killed half-way leaves
// either the old or the new file. Changes are synchronous: the file is small and on local disk,
// and the lock is held only for one read-modify-write; a change blocks only while another process
// holds the lock for its own change.
//
// A process killed half-way through a change also leaves the temporary file of its write
// (".<file>.tmp-XXXXXX", holding the settings). Opening a store removes those of its file and of
// the file's copies aside while it holds the lock, which no live writer can hold at that time; when
// the lock is taken, opening does not wait for it and a later open removes them.
//
// Permissions: missing folders are created 0700, the file is 0600; an existing file with wider
// permissions is set to 0600 at construction and before each change.
//
// Values in the file that are not strings (written by something else) are invisible here and kept
// untouched by every change, clear() included.
//
// A file that cannot be parsed as a JSON object reads as empty; a warning names the file (never
// its content). Before the next change overwrites it, its content is copied aside to
// "<file>.corrupt" (or "<file>.<n>.corrupt" when that exists), so nothing is lost silently.
//
// Errors: a change that cannot be made throws std::system_error (or std::invalid_argument for a
// key or value that is not valid UTF-8); the file and the in-memory values are then unchanged. A
// file that exists but cannot be read is never overwritten. One thread: the store is not
// thread-safe.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::store {

// "<data home>/<applicationId>/shared_preferences.json", where the data home is $XDG_DATA_HOME
// when it is an absolute path, else "<home>/.local/share".
std::filesystem::path defaultSettingsFile(std::string_view applicationId);

class SettingsStore {
 public:
  // Opens the store kept in `file` and reads it. Never throws for a missing, unreadable or
  // corrupt file (it reads as empty).
  explicit SettingsStore(std::filesystem::path file);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  std::optional<std::string> getString(std::string_view key) const;
  bool containsKey(std::string_view key) const;
  // The keys that hold strings, sorted.
  std::vector<std::string> keys() const;

  void setString(std::string key, std::string value);
  // Removing a key that is not there changes nothing (the file is still re-read).
  void remove(std::string key);
  // Removes every string value.
  void clear();

  // Reads the file again, taking in what other processes wrote since.
  void reload();

 private:
  template <class Change>
  void applyChange(const Change& change);

  std::filesystem::path file_;
  std::filesystem::path lockFile_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace platform::store
