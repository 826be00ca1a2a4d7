/*
 * Fetches an update package over HTTP, checks its SHA-256 digest and hands it to an elevated
 * apt-get, reporting each phase on a stream. install() creates one Run, which the session's cancel
 * function, the HTTP callbacks and the runUpdate coroutine share; runUpdate goes through download,
 * verification and installation in that order and turns any exception into a single failed event.
 * After a started installation the process exits, so a detached shell script finishes the work,
 * and the two sides talk only through marker files in the download folder. A lock file in that
 * folder tells sweepLeftoverDownloads, run against folders of earlier starts, which ones are still
 * in use.
 */
#include "app/services/app_update_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "app/core/logger.h"
#include "platform/async/cancellation.h"
#include "platform/http/error.h"
#include "platform/process/process.h"
#include "platform/util/background_sha256.h"
#include "platform/util/file_lock.h"
#include "platform/util/path_segment.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by runUpdate, which creates the folders, and the sweep, which finds them by it; with
// differing prefixes, leftovers would never be found.
constexpr char kDownloadFolderPrefix[] = "orvanta-app-update-";
constexpr char kTempScriptPrefix[] = "orvanta-app-linux-update-";
constexpr char kFallbackFileName[] = "update.deb";
constexpr char kCancelledMessage[] = "cancelled";
// How far past the announced size a download may grow.
constexpr std::int64_t kOversizeAllowance = 1024 * 1024;
constexpr size_t kDigestReadSize = 1024 * 1024;
constexpr std::chrono::milliseconds kExitDelay{700};
constexpr std::chrono::milliseconds kInstallerPoll{100};
// 30 minutes, used twice: as the wait before a failed update's folder is deleted, and as the age
// below which the sweep treats a folder or a started installation as still in use.
constexpr std::chrono::seconds kDeleteDelay{1800};

// The package's name in the download folder: the last segment of the asset's file name, when it
// is a plain one.
std::string packageFileName(const std::string& fileName) {
  // "pool/main/app.deb" gives "app.deb"; a name without a slash is taken whole. The result is
  // joined to the download folder's path, so it must not lead out of it.
  size_t slash = fileName.find_last_of('/');
  std::string last = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  return platform::isPlainPathSegment(last) ? last : kFallbackFileName;
}

// Completes with the GAsyncResult of a GIO call started by `start`.
using GioResult = std::shared_ptr<GAsyncResult>;
// The promise lives on the heap because a GIO callback carries just one data pointer; the callback
// takes ownership of it and frees it after resolving.
platform::Future<GioResult> gioCall(const std::function<void(GAsyncReadyCallback, gpointer)>& start) {
  auto* promise = new platform::Promise<GioResult>();
  platform::Future<GioResult> future = promise->future();
  start(
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<platform::Promise<GioResult>> owned(
            static_cast<platform::Promise<GioResult>*>(data));
        // GIO lends the result only for the duration of the callback. The extra reference keeps it
        // until the awaiting coroutine has called the matching finish function, and the shared
        // pointer's deleter drops it.
        g_object_ref(result);
        owned->resolve(GioResult(result, g_object_unref));
      },
      promise);
  return future;
}

// Takes over the error and frees it once its text is copied, so callers must not touch it
// afterwards. A null error gives "unknown error".
std::runtime_error gioError(const std::string& what, GError* error) {
  std::string message = what + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return std::runtime_error(message);
}

// Creates the folder's lock file and holds it locked for as long as the result lives; none where
// it cannot (the sweep then goes by the folder's age).
std::shared_ptr<void> lockDownloadFolder(const std::string& folder) {
  std::optional<platform::FileLock> lock =
      platform::FileLock::tryLock(fs::path(folder) / AppUpdateService::kInUseLock);
  if (!lock) return nullptr;
  // The shared_ptr<void> still destroys a FileLock, since the deleter is fixed here; holders need
  // not know the type.
  return std::make_shared<platform::FileLock>(std::move(*lock));
}

// Modification time of the entry itself, a symbolic link not being followed; none when it cannot
// be read.
std::optional<std::chrono::system_clock::time_point> changedAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Whether a live process holds the folder's lock; none when the folder has no lock file.
std::optional<bool> lockedByALiveProcess(const std::string& folder) {
  const std::string path = folder + "/" + AppUpdateService::kInUseLock;
  // Any failure to open the file, not just its absence, gives none and sends the sweep to its age
  // check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // A shared, non-blocking request fails while an exclusive lock is held through another open
  // file, even one of this same process. Other flock errors count as held too, which keeps the
  // folder.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace

std::optional<double> AppUpdateProgress::progress() const {
  // A total of 0 means unknown. The verifying, installing and failed events carry 0, so they have
  // no fraction.
  if (totalBytes < 1) return std::nullopt;
  // A body may exceed the total: 1200 bytes received of 1000 are reported as 1.0, not 1.2.
  std::int64_t received = std::clamp<std::int64_t>(receivedBytes, 0, totalBytes);
  return static_cast<double>(received) / static_cast<double>(totalBytes);
}

// One update: its stream, its cancel request and the file being written.
struct AppUpdateService::Run {
  platform::StreamController<AppUpdateProgress> events;
  platform::CancellationToken abort;
  // Set by the session's cancel function. It stops the next chunk and lets the error handler tell
  // a requested cancel from other HTTP errors.
  bool cancelRequested = false;
  // Once true, cancelling has no effect: verification and installation are not interrupted.
  bool downloadEnded = false;
  int fd = -1;
  // Counts bytes of chunks written in full, and never passes the download limit.
  std::int64_t received = 0;
  std::int64_t total = 0;
  // The digest of the bytes written, taken on a worker as they arrive.
  platform::BackgroundSha256 digest;
  // The download folder's lock, held while the update runs (then by its deletion).
  std::shared_ptr<void> folderLock;

  // Resetting the descriptor makes repeated calls harmless, as runUpdate's failure path and the
  // destructor both call this.
  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Run() { closeFile(); }
};

AppUpdateService::AppUpdateService(platform::http::Client client, ExitFunction exit,
                                   AppUpdateOptions options)
    : client_(std::move(client)), exit_(std::move(exit)), options_(std::move(options)) {}

// The delays, the deletion timer and the script name's timestamp all go by this clock, so a
// substituted one drives them together.
platform::Clock& AppUpdateService::clock() const {
  return options_.clock ? *options_.clock : platform::systemClock();
}

std::string AppUpdateService::temporaryDirectory() const {
  if (!options_.temporaryDirectory.empty()) return options_.temporaryDirectory;
  return systemTemporaryDirectory();
}

std::string AppUpdateService::systemTemporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset TMPDIR is passed as none, distinct from one set to an empty text; the choice of
  // directory is made there.
  return ElevationEnvironment::temporaryDirectoryFor(tmpdir ? std::optional<std::string>(tmpdir)
                                                            : std::nullopt);
}

// Removes download folders nobody uses any more and returns how many went. A folder stays when its
// lock is held, when it has no readable lock file and changed within 30 minutes, or when its
// installer started within 30 minutes and has left no exit code. A temporary directory that cannot
// be read ends the loop without an exception.
std::size_t AppUpdateService::sweepLeftoverDownloads(std::string temporaryDirectory,
                                                     std::chrono::system_clock::time_point now) {
  const std::string root =
      temporaryDirectory.empty() ? systemTemporaryDirectory() : std::move(temporaryDirectory);
  // Changed 10 minutes ago counts as recent, 30 minutes ago does not. An unknown time is not
  // recent; one in the future is, as the difference is negative.
  const auto recent = [now](std::optional<std::chrono::system_clock::time_point> time) {
    return time && now - *time < kDeleteDelay;
  };
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kDownloadFolderPrefix, 0) != 0) continue;
    const std::string folder = it->path().string();
    struct stat info {};
    // The temporary directory may be shared: only real directories of this user are considered,
    // and a symbolic link with a matching name is skipped because lstat does not follow it.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
      continue;
    }
    std::optional<bool> locked = lockedByALiveProcess(folder);
    if (locked.value_or(false)) continue;
    // Only for folders without a readable lock file. A lock file that nobody holds shows that the
    // owner has ended, so the age of the folder does not matter then.
    if (!locked && recent(changedAt(folder))) continue;
    // The installer (the process that made the folder has ended by then) may still be at work.
    std::error_code missing;
    // The root script creates this marker first, and the wrapper writes the exit file when the
    // script has ended. The marker alone therefore means that apt-get may still be reading the
    // package.
    const std::string started = folder + "/" + kStartedMarker;
    if (fs::exists(started, missing) && !fs::exists(folder + "/" + kExitFile, missing) &&
        recent(changedAt(started))) {
      continue;
    }
    // Kept apart from the iterator's error, which ends the loop: one folder that cannot be removed
    // must not stop the sweep of the others.
    std::error_code removal;
    fs::remove_all(folder, removal);
    if (removal) {
      QnLogger::info("[AppUpdate] A download folder left by an earlier start could not be removed: " +
                     folder + ": " + removal.message());
    } else {
      ++removed;
    }
  }
  if (removed > 0) {
    QnLogger::info("[AppUpdate] Removed " + std::to_string(removed) +
                   " download folder(s) left by an earlier start in " + root);
  }
  return removed;
}

AppUpdateSession AppUpdateService::install(RemoteAppUpdateAsset asset) {
  auto run = std::make_shared<Run>();
  AppUpdateSession session;
  session.stream = run->events.stream();
  // The cancel function holds only a weak reference, so a session kept by its owner does not
  // prolong the Run, and cancelling after the update has ended does nothing.
  std::weak_ptr<Run> weak = run;
  session.cancel = [weak] {
    std::shared_ptr<Run> locked = weak.lock();
    if (!locked || locked->downloadEnded) return;
    // Set before the token fires, because runUpdate reports an aborted request as "cancelled" only
    // if it finds this flag set.
    locked->cancelRequested = true;
    locked->abort.cancel();
  };
  platform::spawn(runUpdate(std::move(asset), run));
  return session;
}

// Both outcomes close the stream; a failure adds one failed event before that. The folder and file
// names are declared outside the try block so that the cleanup sees how far the run got: an empty
// name means that step was not reached.
platform::Future<void> AppUpdateService::runUpdate(RemoteAppUpdateAsset asset,
                                                   std::shared_ptr<Run> run) {
  std::string folder;
  std::string file;
  std::optional<std::string> failure;
  try {
    // 1. A fresh folder only this user can enter.
    std::string pattern = temporaryDirectory() + "/" + kDownloadFolderPrefix + "XXXXXX";
    // mkdtemp replaces the six X in place, so the pattern holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot create the download folder in " + temporaryDirectory());
    }
    folder = pattern;
    run->folderLock = lockDownloadFolder(folder);
    file = folder + "/" + packageFileName(asset.fileName);

    // 2 to 6. The download, written piece by piece as it arrives.
    Run* state = run.get();
    const std::int64_t announced = asset.sizeBytes;
    platform::http::RequestOptions request;
    request.headTimeout = options_.headTimeout;
    request.idleTimeout = options_.idleTimeout;
    request.cancel = run->abort;
    // The callbacks use a plain pointer to the Run; this coroutine's shared pointer keeps it alive
    // while the download is awaited. A status outside 200 to 299 throws before the file is opened,
    // so an error page is never stored as the package.
    request.onHead = [state, file, announced](const platform::http::Response& head) {
      if (head.status < 200 || head.status > 299) {
        throw AppUpdateException("Download failed with HTTP " + std::to_string(head.status) + ".");
      }
      std::int64_t length = 0;
      if (std::optional<std::string> value = head.headers.get("Content-Length")) {
        try {
          length = std::stoll(*value);
        } catch (const std::exception&) {
          length = 0;
        }
      }
      // A header that is absent, unreadable or below 1 falls back to the announced size. This
      // total only feeds the progress; the size limit below uses the announced size alone.
      state->total = length >= 1 ? length : announced;
      state->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (state->fd < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot write " + file);
      }
      // Tells the listener the total before the first bytes arrive.
      state->events.add(AppUpdateProgress(AppUpdateState::downloading, 0, state->total));
    };
    // Compared without a sum that could overflow, whatever size the asset announces.
    const std::int64_t announcedSize = std::max<std::int64_t>(announced, 0);
    // An announced 50,000,000 bytes allows 51,048,576; an unknown or negative size counts as 0 and
    // allows 1 MiB.
    const std::int64_t limit =
        announcedSize > std::numeric_limits<std::int64_t>::max() - kOversizeAllowance
            ? std::numeric_limits<std::int64_t>::max()
            : announcedSize + kOversizeAllowance;
    platform::http::ChunkCallback onChunk = [state, file, limit](std::string_view chunk) {
      if (state->cancelRequested) throw AppUpdateCancelledException();
      // The remainder cannot be negative, since received grows only by chunks that passed this
      // check, so the cast does not wrap. With a limit of 1,048,576 and 1,000,000 received, a
      // chunk of 48,577 bytes is refused before any of it is hashed or written.
      if (chunk.size() > static_cast<std::uint64_t>(limit - state->received)) {
        throw AppUpdateException("Download larger than announced.");
      }
      state->digest.add(chunk);
      size_t written = 0;
      while (written < chunk.size()) {
        // write may take fewer bytes than offered, so the loop goes on from the offset reached. An
        // interrupted call is repeated; a result of 0 is reported as EIO, as repeating it might
        // never end.
        ssize_t n = ::write(state->fd, chunk.data() + written, chunk.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                  "Cannot write " + file);
        }
        written += static_cast<size_t>(n);
      }
      state->received += static_cast<std::int64_t>(chunk.size());
      state->events.add(
          AppUpdateProgress(AppUpdateState::downloading, state->received, state->total));
    };
    platform::Future<platform::http::Response> download = client_.download(
        asset.url, std::move(onChunk), platform::http::Headers(), std::move(request));
    co_await download;

    // 7. The whole package is on disk.
    run->downloadEnded = true;
    // Taken out of the Run first, so that closeFile cannot close the same number a second time.
    // The result of close matters because a delayed write error may surface only there.
    int fd = std::exchange(run->fd, -1);
    if (fd >= 0 && ::close(fd) != 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot write " + file);
    }
    // Catches a cancel that came after the last chunk, when neither the chunk check nor the HTTP
    // client reported it.
    if (run->cancelRequested) throw AppUpdateCancelledException();

    // 8, 9. The digest of the bytes written, taken beside the download: ready once the worker
    // has the last piece.
    run->events.add(AppUpdateProgress(AppUpdateState::verifying, 0, 0));
    platform::Future<std::string> digest = run->digest.finishHex();
    std::string actual = co_await digest;
    // A plain text comparison, so the expected digest must use the same letter case as finishHex.
    // A mismatch throws before the installer is started.
    if (actual != asset.sha256) {
      throw AppUpdateException("Checksum mismatch: expected " + asset.sha256 + ", got " + actual +
                               ".");
    }

    // 10, 11. The installer; when it started, the app has ended (or, in a test, been told to).
    run->events.add(AppUpdateProgress(AppUpdateState::installing, 0, 0));
    co_await startInstaller(file, asset);
    // Reached only when the installer step returns, as with an exit function that does not end the
    // process. The folder is not deleted here, because the installer may still need the package.
    run->events.close();
    co_return;
  } catch (const AppUpdateCancelledException&) {
    failure = kCancelledMessage;
  } catch (const platform::http::HttpError& error) {
    // A cancelled request counts as the user's cancel only if one was requested; otherwise the
    // HTTP error's own text is reported.
    failure = run->cancelRequested && error.kind() == platform::http::HttpErrorKind::cancelled
                  ? std::string(kCancelledMessage)
                  : std::string(error.what());
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "Update failed.";
  }
  run->downloadEnded = true;
  // Closes a partly written file before it is removed below.
  run->closeFile();
  // The dialog says that the update could not be installed; the log says why.
  if (failure != kCancelledMessage) {
    QnLogger::warning("[AppUpdate] The update to " + asset.fileName + " failed: " +
                      failure.value_or(""));
  }
  run->events.add(AppUpdateProgress(AppUpdateState::failed, 0, 0, failure));
  std::error_code error;
  // A package that failed (cut off, wrong digest, not installed) is of no use: it goes at once,
  // the folder with the rest later.
  if (!file.empty()) fs::remove(file, error);
  // The lock moves into the deletion timer, so another start's sweep leaves the folder alone until
  // the timer has run.
  if (!folder.empty() && fs::exists(folder, error)) deleteLater(folder, std::move(run->folderLock));
  run->events.close();
}

platform::Future<void> AppUpdateService::startInstaller(std::string file,
                                                        RemoteAppUpdateAsset asset) {
  // A start function given in the options replaces the whole platform step, including the exit.
  if (options_.startInstaller) {
    co_await options_.startInstaller(std::move(file), std::move(asset));
    co_return;
  }
  switch (asset.installerType) {
    case AppUpdateInstallerType::deb:
      co_await startLinuxInstaller(std::move(file));
      co_return;
    case AppUpdateInstallerType::exe:
      throw AppUpdateException("Windows installer on non-Windows host.");
    case AppUpdateInstallerType::dmg:
      throw AppUpdateException("macOS disk image on non-macOS host.");
    // Falls through to the throw below, as does a value outside the enumerators; runUpdate reports
    // it as a failed update.
    case AppUpdateInstallerType::unknown:
      break;
  }
  throw AppUpdateException("Unsupported update artifact.");
}

// Starts a detached wrapper that elevates the install script, then polls the folder. The started
// marker means the elevated script is running; an exit file without it means that elevation
// failed.
platform::Future<void> AppUpdateService::startLinuxInstaller(std::string file) {
  const std::string folder = fs::path(file).parent_path().string();
  const std::string marker = folder + "/" + kStartedMarker;
  const std::string exitFile = folder + "/" + kExitFile;

  bool sudo = co_await LinuxPrivilegedShellService::hasPasswordlessSudo(options_.elevation);
  // Asked only when sudo would need a password, so passwordless sudo takes precedence.
  bool pkexec =
      !sudo && co_await LinuxPrivilegedShellService::isPkexecAvailable(options_.elevation);
  if (!sudo && !pkexec) throw AppUpdateException("pkexec or passwordless sudo is required.");

  // The only part that runs as root.
  const std::string script = writeTempScript(
      "set -euo pipefail\n"
      ": > " + shellQuote(marker) + "\n"
      "DEBIAN_FRONTEND=noninteractive apt-get install -y " + shellQuote(file) + "\n");
  // The wrapper, as the user: elevate the script, leave its code, start the new app after success.
  std::string wrapper =
      "script=" + shellQuote(script) + "\n" +
      "folder=" + shellQuote(folder) + "\n" +
      "code=0\n" +
      (sudo ? "sudo -n /bin/bash \"$script\" || code=$?\n"
            : "pkexec /bin/bash \"$script\" || code=$?\n") +
      "printf '%s\\n' \"$code\" > \"$folder/" + kExitFile + ".part\"\n"
      "mv -f \"$folder/" + kExitFile + ".part\" \"$folder/" + kExitFile + "\"\n"
      "rm -f \"$script\"\n"
      "if [ \"$code\" -eq 0 ]; then\n"
      "  nohup " + shellQuote(options_.installDirectory + "/orvanta_app") +
      " >/dev/null 2>&1 &\n"
      "  rm -rf \"$folder\"\n"
      "fi\n";
  // The wrapper runs detached because it must outlive this process, whose package it replaces. It
  // writes the exit code to a .part file and renames it, so the poll below never reads a
  // half-written code. After code 0 it starts the new app and removes the folder; otherwise the
  // folder stays with the code in it.
  platform::process::Command command = platform::process::Command::bash(std::move(wrapper));
  command.environment = options_.elevation.environment;
  try {
    platform::process::startDetached(std::move(command));
  } catch (...) {
    ::unlink(script.c_str());
    // The wrapper, which would have removed the script, never ran, so the script is deleted here
    // before the error goes on to runUpdate.
    throw;
  }

  // Watch the folder: the script's start, or a code without it.
  for (;;) {
    std::error_code error;
    // A vanished folder counts as a start too: a quick installation may succeed and remove it
    // between two polls.
    if (fs::exists(marker, error) || !fs::exists(folder, error)) break;
    if (fs::exists(exitFile, error)) {
      std::ifstream in(exitFile);
      std::string code;
      std::getline(in, code);
      // Marker and exit file may both have appeared since the first check, so the marker is looked
      // at again. Without it the script never began: a dismissed pkexec dialog, for example,
      // leaves 126, which goes into the message.
      if (fs::exists(marker, error)) break;
      throw AppUpdateException("Installer failed with exit code " + code + ".");
    }
    // The loop has no time limit; it goes on while a pkexec password prompt is open.
    co_await platform::delay(kInstallerPoll, clock());
  }
  // The script has started, and the wrapper carries on alone: the result of apt-get is not awaited
  // here.
  co_await platform::delay(kExitDelay, clock());
  exit_(0);
}

// The script lies in the temporary directory, not in the download folder, so deleting the folder
// does not remove it; the wrapper does that by its path.
std::string AppUpdateService::writeTempScript(const std::string& content) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          clock().now().time_since_epoch())
                          .count();
  return LinuxPrivilegedShellService::writeTemporaryScript(temporaryDirectory(), kTempScriptPrefix,
                                                           millis, content);
}

void AppUpdateService::deleteLater(std::string folder, std::shared_ptr<void> lock) {
  // A timer of the clock: it does not keep the app from ending, and nothing is deleted then (the
  // next start's sweep does it).
  deletions_.emplace_back(
      kDeleteDelay,
      [folder, lock]() mutable {
        std::error_code error;
        fs::remove_all(folder, error);
        // Released only after the removal, so the folder stays marked as in use until then.
        lock.reset();
      },
      clock());
}

// Reads the file asynchronously in pieces of up to 1 MiB, so a large file is neither loaded whole
// nor blocks the calling thread while it is read.
platform::Future<std::string> AppUpdateService::sha256ForFile(std::string file) {
  GFile* gfile = g_file_new_for_path(file.c_str());
  GioResult opened = co_await gioCall([gfile](GAsyncReadyCallback done, gpointer data) {
    g_file_read_async(gfile, G_PRIORITY_DEFAULT, nullptr, done, data);
  });
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read_finish(gfile, opened.get(), &error);
  g_object_unref(gfile);
  if (!stream) throw gioError("Cannot read " + file, error);
  // Owns the stream for the rest of the coroutine and releases it also when a read throws.
  std::shared_ptr<GFileInputStream> owned(stream, g_object_unref);
  platform::BackgroundSha256 digest;
  for (;;) {
    GioResult read = co_await gioCall([stream](GAsyncReadyCallback done, gpointer data) {
      g_input_stream_read_bytes_async(G_INPUT_STREAM(stream), kDigestReadSize, G_PRIORITY_DEFAULT,
                                      nullptr, done, data);
    });
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), read.get(), &error);
    // Null is a read error; the end of the file is an empty block instead. An empty file therefore
    // yields the digest of no input.
    if (!bytes) throw gioError("Cannot read " + file, error);
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    if (size > 0) digest.add(std::string_view(static_cast<const char*>(data), size));
    g_bytes_unref(bytes);
    if (size == 0) break;
  }
  platform::Future<std::string> hex = digest.finishHex();
  co_return co_await hex;
}

platform::Future<std::optional<AppUpdateFailureInfo>>
AppUpdateService::consumePendingUpdateFailure() {
  // Completes at once without a failure, so the start screen's bootstrap shows no notice of an
  // earlier update when it uses this implementation.
  return platform::Future<std::optional<AppUpdateFailureInfo>>::ready(std::nullopt);
}

// Only builds the path; the file is neither created nor looked for.
std::string AppUpdateService::windowsUpdateResultLogPath() {
  return systemTemporaryDirectory() + "/orvanta-app-update-result.log";
}

// Quotes the paths put into the script and the wrapper, so that one with spaces stays a single
// argument.
std::string AppUpdateService::shellQuote(std::string_view text) {
  return platform::shellSingleQuote(text);
}

}  // namespace orvanta
