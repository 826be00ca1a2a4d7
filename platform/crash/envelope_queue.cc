#include "platform/crash/envelope_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/util/atomic_file.h"
#include "platform/util/file_lock.h"

namespace platform::crash {
namespace {

constexpr std::string_view kSuffix = ".envelope";
// Not an envelope's name, so pending() and the crash records pass it by.
constexpr char kLockFile[] = ".lock";

bool isEventId(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

bool isEnvelopeName(std::string_view name) {
  return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

}  // namespace

EnvelopeQueue::EnvelopeQueue(std::filesystem::path folder, size_t capacity)
    : folder_(std::move(folder)), capacity_(std::max<size_t>(capacity, 1)) {}

void EnvelopeQueue::ensureFolder() const {
  std::filesystem::create_directories(folder_.parent_path());
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + folder_.string());
  }
  if (::chmod(folder_.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + folder_.string());
  }
}

std::filesystem::path EnvelopeQueue::store(std::string_view eventId, std::string_view envelope) {
  if (!isEventId(eventId)) throw std::invalid_argument("not an event id: " + std::string(eventId));
  ensureFolder();
  // Milliseconds and a sequence number first, zero-padded, so that the names sort by age.
  static unsigned sequence = 0;
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%015lld-%06u-", static_cast<long long>(millis),
                sequence++ % 1000000);
  std::filesystem::path file = folder_ / (stamp + std::string(eventId) + std::string(kSuffix));
  {
    // Shared: stores of several processes go on side by side, and the clean-up keeps off them.
    FileLock lock(folder_ / kLockFile, FileLock::Mode::shared);
    platform::writeFileAtomically(file, envelope, 0600);
  }

  std::vector<std::filesystem::path> waiting = pending();
  for (size_t i = 0; i + capacity_ < waiting.size(); ++i) remove(waiting[i]);
  return file;
}

std::vector<std::filesystem::path> EnvelopeQueue::pending() const {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (isEnvelopeName(name) && entry.is_regular_file(error)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

size_t EnvelopeQueue::removeInterruptedStores() const {
  std::optional<FileLock> lock = FileLock::tryLock(folder_ / kLockFile);
  if (!lock) return 0;
  return platform::removeInterruptedWrites(folder_, &isEnvelopeName);
}

void EnvelopeQueue::remove(const std::filesystem::path& file) const {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace platform::crash
