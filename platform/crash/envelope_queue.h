#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crash {

// Envelopes waiting to be sent, one file each in a folder of their own (created 0700; files 0600,
// written atomically). The oldest are dropped when more than `capacity` are waiting. Every launch
// of the app uses the same folder; a store holds a shared lock on the folder's ".lock" file while
// it writes, so removeInterruptedStores can tell a live store from one that was killed.
class EnvelopeQueue {
 public:
  explicit EnvelopeQueue(std::filesystem::path folder, size_t capacity = 30);

  const std::filesystem::path& folder() const { return folder_; }

  // Stores `envelope` for the event `eventId` (32 hex digits) and returns its file. Throws
  // std::system_error when the folder or file cannot be written, std::invalid_argument for an id
  // of another form.
  std::filesystem::path store(std::string_view eventId, std::string_view envelope);

  // The stored envelopes' files, oldest first.
  std::vector<std::filesystem::path> pending() const;

  // Removes one stored envelope (nothing when it is gone already).
  void remove(const std::filesystem::path& file) const;

  // Creates the folder (0700) when it does not exist yet and makes it 0700 when it does.
  void ensureFolder() const;

  // Removes the temporary files of stores whose process was killed between writing and renaming
  // them. Only while no store of any process is under way: it takes the folder's lock
  // exclusively, and when a store holds it, it leaves everything for a later call instead of
  // waiting. Returns how many were removed; never throws.
  size_t removeInterruptedStores() const;

 private:
  std::filesystem::path folder_;
  size_t capacity_;
};

}  // namespace platform::crash
