#pragma once

// AppUpdateService: the app's self-update. install(asset) downloads the release's Debian package
// into a fresh private folder, checks its SHA-256 digest against the manifest's and hands it to
// apt-get with administrator rights; the progress comes as a stream of AppUpdateProgress.
//
// The installer: the app starts, detached and as the user, a wrapper shell that runs a temporary
// script (the only part that gains rights) by "sudo -n /bin/bash <file>" (passwordless sudo) or
// "pkexec /bin/bash <file>". The script creates "installer-started" in the download folder, then
// runs "DEBIAN_FRONTEND=noninteractive apt-get install -y <package>". The wrapper writes the exit
// code to "installer-exit" there, deletes the script, and only on 0 starts the installed app
// ("<install folder>/orvanta_app", with nohup, as the user, in the app's environment) and removes
// the folder. The app watches the folder: 700 ms after the script started it ends itself (exit
// code 0); a code without a start (the pkexec dialog declined) fails the update and the app
// stays. A failed apt-get starts nothing again.
//
// The download folder goes half an hour after a failure, while the app still runs; what a killed
// process left is swept at the next start (sweepLeftoverDownloads).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/app_version_check_service.h"
#include "app/services/linux_privileged_shell_service.h"
#include "platform/async/future.h"
#include "platform/async/stream.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"

namespace orvanta {

// The steps of an update, in this order.
enum class AppUpdateState { downloading, verifying, installing, failed };

// One event of an update.
struct AppUpdateProgress {
  AppUpdateProgress() = default;
  AppUpdateProgress(AppUpdateState state, std::int64_t receivedBytes, std::int64_t totalBytes,
                    std::optional<std::string> message = std::nullopt)
      : state(state),
        receivedBytes(receivedBytes),
        totalBytes(totalBytes),
        message(std::move(message)) {}

  AppUpdateState state = AppUpdateState::downloading;
  // Bytes of the package written so far, and its expected size (both 0 outside the download).
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = 0;
  // Failed events only: "cancelled" after a cancel, else the error's text.
  std::optional<std::string> message;

  // The received share of the total, limited to 0..1; none when the total is below 1.
  std::optional<double> progress() const;
};

// A running update: its events (held until listened to; closed after a failed event) and the way
// to stop its download.
struct AppUpdateSession {
  platform::Stream<AppUpdateProgress> stream;
  // Aborts the download at once (the update then fails with "cancelled"); once the download has
  // ended it does nothing.
  std::function<void()> cancel;
};

// An update error; its text is the message alone.
class AppUpdateException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error of a cancelled update: "Update cancelled.".
class AppUpdateCancelledException : public AppUpdateException {
 public:
  AppUpdateCancelledException() : AppUpdateException("Update cancelled.") {}
};

// A failed earlier update, as the start screen would report it; none is ever made on Linux.
struct AppUpdateFailureInfo {
  std::string message;
  std::string logPath;
};

// Where the update works; the defaults are the real ones.
struct AppUpdateOptions {
  AppUpdateOptions() = default;

  // The installed app's folder, whose orvanta_app the installer starts again.
  std::string installDirectory = "/opt/orvanta_app";
  // Holds the download folder and the temporary script; "" for the system's (TMPDIR, else /tmp).
  std::string temporaryDirectory;
  // The time (the script's name) and the waits (the 700 ms before the end, the watch of the
  // installer, the deletion of the folder); null for the system clock.
  platform::Clock* clock = nullptr;
  // The environment of the probes and of the installer (PATH finds sudo, pkexec and apt-get).
  ElevationEnvironment elevation;
  // The longest wait for the answer's head, and for each piece of its body.
  std::chrono::milliseconds headTimeout{30'000};
  std::chrono::milliseconds idleTimeout{30'000};
  // Stands in for the installer (benchmarks); null for the real one.
  std::function<platform::Future<void>(std::string file, RemoteAppUpdateAsset asset)>
      startInstaller;
};

class AppUpdateService {
 public:
  // Ends the process with the given exit code.
  using ExitFunction = std::function<void(int)>;

  AppUpdateService(platform::http::Client client, ExitFunction exit, AppUpdateOptions options = {});
  AppUpdateService(const AppUpdateService&) = delete;
  AppUpdateService& operator=(const AppUpdateService&) = delete;

  // Starts the update at once, before anyone listens, and returns its session. The service must
  // outlive the update.
  AppUpdateSession install(RemoteAppUpdateAsset asset);

  // The file's SHA-256 digest in lower-case hexadecimal, read in pieces without blocking the loop.
  static platform::Future<std::string> sha256ForFile(std::string file);
  // Always none on Linux.
  static platform::Future<std::optional<AppUpdateFailureInfo>> consumePendingUpdateFailure();
  // "<system temporary folder>/orvanta-app-update-result.log".
  static std::string windowsUpdateResultLogPath();
  // `text` in single quotes, each single quote inside as '\''.
  static std::string shellQuote(std::string_view text);

  // Names in the download folder that the installer leaves for the app.
  static constexpr char kStartedMarker[] = "installer-started";
  static constexpr char kExitFile[] = "installer-exit";
  // The file in the download folder that the process which made it holds locked while it lives.
  static constexpr char kInUseLock[] = "in-use";

  // Removes the download folders that earlier processes of this user left in `temporaryDirectory`
  // ("" for the system's): a download or a failed update whose process was killed before its
  // folder's deletion was due. Kept: a folder whose process still lives (it holds its lock), one
  // whose installer has started within the last half hour and not ended, and one without a lock
  // that was changed within the last half hour (made just now, or by an older version). Links
  // and other users' folders are never touched. Yields how many were removed.
  static std::size_t sweepLeftoverDownloads(
      std::string temporaryDirectory,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  struct Run;

  platform::Future<void> runUpdate(RemoteAppUpdateAsset asset, std::shared_ptr<Run> run);
  platform::Future<void> startInstaller(std::string file, RemoteAppUpdateAsset asset);
  platform::Future<void> startLinuxInstaller(std::string file);
  // The temporary script "orvanta-app-linux-update-<ms>-<random>.sh" holding `content`.
  std::string writeTempScript(const std::string& content);
  // Deletes the folder half an hour from now; its lock is held until then.
  void deleteLater(std::string folder, std::shared_ptr<void> lock);
  std::string temporaryDirectory() const;
  static std::string systemTemporaryDirectory();
  platform::Clock& clock() const;

  platform::http::Client client_;
  ExitFunction exit_;
  AppUpdateOptions options_;
  // The pending deletions of download folders (one per ended update).
  std::vector<platform::Timer> deletions_;
};

}  // namespace orvanta
