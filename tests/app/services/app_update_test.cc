// The self-update's download and check against the sandbox's release host: events, redirects,
// failures, cancels, limits and the digest; the installer itself is in app_update_installer_test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logger.h"
#include "app/services/app_update_service.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/process/process.h"
#include "platform/util/sha256.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::ReadOnlyFolder;

// Besides naming the served file and its URL, this is the name the downloaded file is expected to
// have inside its update folder.
constexpr char kPackageName[] = "orvanta-app_2.0.0-5_amd64.deb";

std::string describe(const AppUpdateProgress& event) {
  switch (event.state) {
    case AppUpdateState::downloading:
      return "downloading " + std::to_string(event.receivedBytes) + "/" +
             std::to_string(event.totalBytes);
    case AppUpdateState::verifying:
      return "verifying";
    case AppUpdateState::installing:
      return "installing";
    case AppUpdateState::failed:
      return "failed: " + event.message.value_or("<none>");
  }
  return "?";
}

// Bytes that differ from piece to piece.
std::string packageBytes(size_t size) {
  std::string bytes(size, '\0');
  // The bytes depend only on their index, so a test can build the same package again to work out
  // its digest, and a shorter one is a prefix of a longer one. The first bytes are 0, 131 and 6
  // (262 & 0xff). Without i / 977 each block of 256 bytes would be the same, and swapped blocks
  // would go unnoticed.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return bytes;
}

// What a run of an update saw.
struct Outcome {
  std::vector<AppUpdateProgress> events;
  // From the cancel to the failed event.
  std::optional<Clock::duration> cancelToFailed;

  std::vector<std::string> described() const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(describe(event));
    return out;
  }
  // Empty when no event came, so a comparison fails plainly instead of reading the back of an
  // empty vector.
  std::string last() const { return events.empty() ? "" : describe(events.back()); }
  bool has(AppUpdateState state) const {
    return std::any_of(events.begin(), events.end(),
                       [state](const auto& event) { return event.state == state; });
  }
};

// Reads the stream to its end and cancels at most once, at the first event for which cancelWhen
// holds. It keeps reading after the cancel, so the outcome also shows what the cancel led to. A
// null cancelWhen means no cancel at all.
platform::Future<Outcome> follow(AppUpdateSession session,
                                 std::function<bool(const AppUpdateProgress&)> cancelWhen) {
  Outcome outcome;
  std::optional<Clock::time_point> cancelledAt;
  // Asked once with a default event before anything is read. A predicate that always holds thus
  // cancels before the first real event.
  if (cancelWhen && cancelWhen(AppUpdateProgress())) {
    session.cancel();
    cancelledAt = Clock::now();
  }
  for (;;) {
    std::optional<AppUpdateProgress> event = co_await session.stream.next();
    if (!event) break;
    outcome.events.push_back(*event);
    // Stands before the cancel below, so a failed event that itself sets off the cancel gets no
    // duration.
    if (event->state == AppUpdateState::failed && cancelledAt) {
      outcome.cancelToFailed = Clock::now() - *cancelledAt;
    }
    if (!cancelledAt && cancelWhen && cancelWhen(*event)) {
      session.cancel();
      cancelledAt = Clock::now();
    }
  }
  co_return outcome;
}

// Each test downloads from a sandbox of its own, with an asset that matches the served package
// until the test changes it. Most work goes through update(), with an installer that merely notes
// the file, so a run that reaches installing touches nothing on the machine. Tables run several
// cases in one fixture and must clear faults and the noted file between them where these matter.
class AppUpdateTest : public ::testing::Test {
 public:
  // 614417 bytes: the odd 17 leaves a short last piece for any reader that works in even blocks.
  AppUpdateTest() : package(packageBytes(600 * 1024 + 17)) {
    fs::create_directories(releases);
    fs::create_directories(temporary);
    testsupport::writeFile(releases / kPackageName, package);
    sandbox::SandboxOptions options;
    options.releasesDirectory = releases.string();
    sandbox = std::make_unique<sandbox::Sandbox>(options);
    sandbox->start();
    asset.platform = "linux";
    asset.arch = "x64";
    asset.installerType = AppUpdateInstallerType::deb;
    asset.fileName = kPackageName;
    asset.url = sandbox->baseUrl() + packagePath();
    asset.sha256 = platform::sha256Hex(package);
    asset.sizeBytes = static_cast<std::int64_t>(package.size());
  }
  ~AppUpdateTest() override { sandbox->stop(); }

  // Both the end of the asset's URL and the key under which faults are set and requests counted.
  // It is static, so the lambdas in the case tables can call it without capturing the fixture.
  static std::string packagePath() { return std::string("/homepage/downloads/") + kPackageName; }

  // The options of a service whose installer only notes the file it was given.
  AppUpdateOptions seamOptions() {
    AppUpdateOptions options;
    options.temporaryDirectory = temporary.string();
    // The content is read at the hand-over, while the file is sure to be there. The ready future
    // tells the service that the installer started without trouble.
    options.startInstaller = [this](std::string file, RemoteAppUpdateAsset) {
      installed = file;
      installedBytes = testsupport::readFile(file);
      return platform::Future<void>::ready();
    };
    return options;
  }

  // The service lives only as long as this call. Tests that look at what happens later, such as
  // the delayed deletion, build a service of their own.
  Outcome update(AppUpdateOptions options, RemoteAppUpdateAsset what,
                 std::function<bool(const AppUpdateProgress&)> cancelWhen = nullptr) {
    AppUpdateService service(platform::http::Client(), [this](int code) { exits.push_back(code); },
                             std::move(options));
    return platform::runUntilComplete(follow(service.install(std::move(what)), cancelWhen));
  }
  Outcome update(std::function<bool(const AppUpdateProgress&)> cancelWhen = nullptr) {
    return update(seamOptions(), asset, std::move(cancelWhen));
  }

  testsupport::TempDir dir;
  fs::path releases = dir / "releases";
  fs::path temporary = dir / "tmp";
  std::string package;
  std::unique_ptr<sandbox::Sandbox> sandbox;
  RemoteAppUpdateAsset asset;
  // Holds a value only if the installer was reached, so an empty one proves that nothing was
  // handed over.
  std::optional<std::string> installed;
  std::string installedBytes;
  std::vector<int> exits;
};

TEST_F(AppUpdateTest, DownloadsWithAndWithoutALength) {
  struct Case {
    const char* name;
    std::optional<sandbox::Fault> fault;
    // The size the manifest announces, against the package's (or as it stands).
    std::int64_t announcedDelta;
    // Takes the place of the package's size plus the delta. The largest 64-bit value needs it, as
    // adding the size to that would overflow.
    std::optional<std::int64_t> announced = std::nullopt;
  };
  const Case cases[] = {
      {"ContentLength", std::nullopt, 0},
      {"ContentLengthBeatsTheManifest", std::nullopt, -100},
      // Many pieces of an odd size: the digest is taken across them all.
      {"InPieces", sandbox::Fault::slowBody(7 * 1024 + 3, 0ms), 0},
      {"NoContentLength", sandbox::Fault::lengthless(), 0},
      {"NoContentLengthMoreThanAnnounced", sandbox::Fault::lengthless(), -100},
      {"RedirectFirst", sandbox::Fault::redirect(packagePath()).once(), 0},
      {"LargestAnnouncedSize", std::nullopt, 0, std::numeric_limits<std::int64_t>::max()},
  };
  const auto size = static_cast<std::int64_t>(package.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->clearFaults();
    if (c.fault) sandbox->setFault(packagePath(), *c.fault);
    installed.reset();
    RemoteAppUpdateAsset what = asset;
    what.sizeBytes = c.announced.value_or(size + c.announcedDelta);
    Outcome outcome = update(seamOptions(), what);
    // The total is the response's length where it has one, else the announced size. For
    // ContentLengthBeatsTheManifest it is 614417 although 614317 was announced; for
    // NoContentLengthMoreThanAnnounced the last download event reads 614417/614317. A redirect
    // counts as known, since the second answer is a plain one. InPieces falls under unknown, which
    // makes no difference as both sizes are equal there.
    const bool lengthKnown = !c.fault || c.fault->redirectTo;
    const std::int64_t total = lengthKnown ? size : what.sizeBytes;
    // The least a good run can give: the zero event, the full count, verifying and installing.
    ASSERT_GE(outcome.events.size(), 4u);
    EXPECT_EQ(describe(outcome.events.front()), "downloading 0/" + std::to_string(total));
    std::vector<std::string> described = outcome.described();
    // Only the last three events are compared, because the number of downloading events before
    // them depends on how the bytes arrive.
    std::vector<std::string> tail(described.end() - 3, described.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "downloading " + std::to_string(size) + "/" + std::to_string(total),
                        "verifying", "installing"}));
    double previous = 0;
    for (const auto& event : outcome.events) {
      if (event.state != AppUpdateState::downloading) {
        EXPECT_FALSE(event.progress().has_value());
        continue;
      }
      ASSERT_TRUE(event.progress().has_value());
      // Progress may stand still but not go back, and it stays at 1.0 even when more bytes come
      // than were announced.
      EXPECT_GE(*event.progress(), previous);
      EXPECT_LE(*event.progress(), 1.0);
      previous = *event.progress();
    }
    EXPECT_EQ(previous, 1.0);
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(fs::path(*installed).filename(), kPackageName);
    // The file lies exactly one folder deep: temporary, then an update folder, then the package.
    EXPECT_EQ(fs::path(*installed).parent_path().parent_path(), temporary);
    EXPECT_EQ(fs::path(*installed).parent_path().filename().string().rfind("orvanta-app-update-", 0),
              0u);
    // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print both strings of 600 KB.
    EXPECT_TRUE(installedBytes == package);
  }
  // Seven cases make eight requests: the redirect leads back to the same path, so that case asks
  // twice. The count runs on over all cases.
  EXPECT_EQ(sandbox->requestCount(packagePath()), static_cast<int>(std::size(cases)) + 1);
}

// Each case spoils one thing and then has to end in a single failed event, with nothing handed to
// the installer and no exit of the app. The cases differ in how far they get: some fail during the
// download, some at the digest, some only when the installer is chosen.
TEST_F(AppUpdateTest, Failures) {
  struct Case {
    const char* name;
    // Changes the case's own copies of the asset and the options, or sets a fault on the sandbox,
    // just before the run.
    std::function<void(AppUpdateTest&, RemoteAppUpdateAsset&, AppUpdateOptions&)> setUp;
    // The last events, word for word. Left empty where only a failure with some message is asked
    // for, as with the time limits.
    std::vector<std::string> endsWith;
    bool verified;
  };
  const Case cases[] = {
      {"NotFound",
       [](auto&, auto& a, auto&) { a.url += ".missing"; },
       {"failed: Download failed with HTTP 404."}, false},
      {"ServerError",
       [](auto& t, auto&, auto&) { t.sandbox->setFault(packagePath(), sandbox::Fault::fail(500)); },
       {"failed: Download failed with HTTP 500."}, false},
      {"WrongDigest",
       [](auto&, auto& a, auto&) { a.sha256 = std::string(64, 'e'); },
       {"verifying", "failed: Checksum mismatch: expected " + std::string(64, 'e') + ", got " +
                         platform::sha256Hex(packageBytes(600 * 1024 + 17)) + "."},
       true},
      {"Windows",
       [](auto&, auto& a, auto& o) {
         a.installerType = AppUpdateInstallerType::exe;
         // Without this the noting installer of seamOptions() would accept any file. Set to null,
         // the service's own choice by installer type runs and refuses.
         o.startInstaller = nullptr;
       },
       {"verifying", "installing", "failed: Windows installer on non-Windows host."}, true},
      {"MacOs",
       [](auto&, auto& a, auto& o) {
         a.installerType = AppUpdateInstallerType::dmg;
         o.startInstaller = nullptr;
       },
       {"verifying", "installing", "failed: macOS disk image on non-macOS host."}, true},
      {"Unknown",
       [](auto&, auto& a, auto& o) {
         a.installerType = AppUpdateInstallerType::unknown;
         o.startInstaller = nullptr;
       },
       {"verifying", "installing", "failed: Unsupported update artifact."}, true},
      {"Oversize",
       [](auto& t, auto& a, auto&) {
         // The file has 1048587 bytes, one more than the announced 10 plus 1 MiB. A smaller excess
         // is let through: the download test above passes with 100 bytes more than announced.
         testsupport::writeFile(t.releases / "orvanta-app_3.0.0-1_amd64.deb",
                                packageBytes(1024 * 1024 + 11));
         a.url = t.sandbox->baseUrl() + "/homepage/downloads/orvanta-app_3.0.0-1_amd64.deb";
         a.sizeBytes = 10;
       },
       {"failed: Download larger than announced."}, false},
      // A chunked body broken off reads as a short one: the digest of the bytes that came tells.
      {"CutOff",
       [](auto& t, auto&, auto&) { t.sandbox->setFault(packagePath(), sandbox::Fault::cutBody(1000)); },
       {"verifying", "failed: Checksum mismatch: expected " + asset.sha256 + ", got " +
                         platform::sha256Hex(package.substr(0, 1000)) + "."},
       true},
      {"IdleLimit",
       [](auto& t, auto&, auto& o) {
         t.sandbox->setFault(packagePath(), sandbox::Fault::stalledBody(1000));
         // Short, so that the test need not sit through the default limit. The body stalls after
         // 1000 bytes, so this limit is the one that ends the wait.
         o.idleTimeout = 300ms;
       },
       {}, false},
      {"HeadLimit",
       [](auto& t, auto&, auto& o) {
         t.sandbox->setFault(packagePath(), sandbox::Fault::hang());
         // The server never answers here, so the wait for the response's head is what runs out.
         o.headTimeout = 300ms;
       },
       {}, false},
      {"NoAddress", [](auto&, auto& a, auto&) { a.url = "not a url"; }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->clearFaults();
    installed.reset();
    RemoteAppUpdateAsset what = asset;
    AppUpdateOptions options = seamOptions();
    // Runs after the faults are cleared and the copies made, so what one case changes cannot reach
    // the next.
    c.setUp(*this, what, options);
    Outcome outcome = update(options, what);
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back().state, AppUpdateState::failed);
    EXPECT_FALSE(outcome.events.back().message.value_or("").empty());
    EXPECT_EQ(std::count_if(outcome.events.begin(), outcome.events.end(),
                            [](const auto& e) { return e.state == AppUpdateState::failed; }),
              1);
    std::vector<std::string> described = outcome.described();
    if (!c.endsWith.empty()) {
      // Guards the subtraction below: with fewer events than expected it would point before the
      // start of the vector.
      ASSERT_GE(described.size(), c.endsWith.size());
      EXPECT_EQ(std::vector<std::string>(described.end() - static_cast<long>(c.endsWith.size()),
                                         described.end()),
                c.endsWith);
    }
    EXPECT_EQ(outcome.has(AppUpdateState::verifying), c.verified);
    // Checked one way only, since a verified run may stop at either point: WrongDigest never gets
    // to installing, Windows does.
    if (!c.verified) {
      EXPECT_FALSE(outcome.has(AppUpdateState::installing));
    }
    // A refused request gives no downloading event at all, not even one with zero bytes.
    if (std::string(c.name) == "NotFound") {
      EXPECT_EQ(described.size(), 1u);
    }
    EXPECT_FALSE(installed.has_value());
    EXPECT_TRUE(exits.empty());
    // Whatever came down is deleted at once; only the folders (with their empty lock file) wait
    // for their clean-up.
    for (const auto& entry : fs::recursive_directory_iterator(temporary)) {
      EXPECT_TRUE(entry.is_directory() ||
                  (entry.path().filename() == AppUpdateService::kInUseLock && entry.file_size() == 0))
          << entry.path();
    }
  }
}

// The dialog says only that the update could not be installed: the log names the cause, here a
// temporary folder that cannot be written (as a full disk refuses it).
TEST_F(AppUpdateTest, TheLogNamesTheCauseOfAFailure) {
  std::vector<std::string> records;
  // Listening starts before the update, so the record of the failure cannot be missed.
  platform::Subscription listening = QnLogger::records().listen(
      [&](const LogRecord& record) { records.push_back(record.message); });
  Outcome outcome;
  std::string refusal;
  {
    // The block bounds the life of this object, so it is gone before the fixture removes the
    // folder.
    ReadOnlyFolder readOnly(temporary);
    // Where the folder cannot be made to refuse writing, the update would not fail and the test
    // could show nothing.
    if (!readOnly.problem().empty()) GTEST_SKIP() << "no read-only folder: " << readOnly.problem();
    refusal = readOnly.refusal();
    outcome = update();
  }
  ASSERT_FALSE(outcome.events.empty());
  ASSERT_EQ(outcome.events.back().state, AppUpdateState::failed);
  const std::string failure = outcome.events.back().message.value_or("");
  EXPECT_NE(failure.find(refusal), std::string::npos) << failure;
  // The record has to match as a whole: the prefix, the package's name and the same message that
  // the event carried.
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "[AppUpdate] The update to " + asset.fileName + " failed: " + failure),
            records.end())
      << ::testing::PrintToString(records);
}

// The asset goes through fromJson() here, as a real manifest would. Its digest has the letters a
// to f turned into capitals ("9f" becomes "9F") and must still match the one computed from the
// download.
TEST_F(AppUpdateTest, TheDigestIsComparedInLowerCase) {
  nlohmann::json manifest{{"platform", "linux"},    {"arch", "x64"},
                          {"installer_type", "deb"}, {"file_name", kPackageName},
                          {"url", asset.url},        {"sha256", platform::sha256Hex(package)},
                          {"size_bytes", package.size()}};
  std::string upper = manifest["sha256"];
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  manifest["sha256"] = upper;
  Outcome outcome = update(seamOptions(), RemoteAppUpdateAsset::fromJson(manifest));
  EXPECT_EQ(outcome.last(), "installing");
  EXPECT_TRUE(installed.has_value());
}

// A name from the manifest must not choose where the file is written: "../../pkg.deb" keeps only
// "pkg.deb". Names whose last segment is empty, "." or "..", or holds a backslash, fall back to
// "update.deb". The URL stays the same, so each case still downloads the good package.
TEST_F(AppUpdateTest, OnlyTheLastPlainSegmentOfTheFileNameIsUsed) {
  struct Case {
    const char* fileName;
    const char* written;
  };
  const Case cases[] = {
      {"dir/sub/pkg.deb", "pkg.deb"}, {"../../pkg.deb", "pkg.deb"}, {"/", "update.deb"},
      {"..", "update.deb"},           {"a/..", "update.deb"},       {"", "update.deb"},
      {"a\\b.deb", "update.deb"},     {".", "update.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    installed.reset();
    RemoteAppUpdateAsset what = asset;
    what.fileName = c.fileName;
    Outcome outcome = update(seamOptions(), what);
    EXPECT_EQ(outcome.last(), "installing");
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(fs::path(*installed).filename(), c.written);
    EXPECT_EQ(fs::path(*installed).parent_path().parent_path(), temporary);
  }
}

// In each case the server goes silent, so the download cannot finish by itself and only the cancel
// can give the "cancelled" message.
TEST_F(AppUpdateTest, CancelEndsTheDownloadAtOnce) {
  struct Case {
    const char* name;
    std::optional<sandbox::Fault> fault;
    std::function<bool(const AppUpdateProgress&)> cancelWhen;
  };
  const auto size = static_cast<std::int64_t>(package.size());
  const Case cases[] = {
      {"BeforeTheHead", sandbox::Fault::hang(), [](const AppUpdateProgress&) { return true; }},
      {"StalledMidBody", sandbox::Fault::stalledBody(100 * 1024),
       [](const AppUpdateProgress& e) {
         // The 102400 bytes may arrive in several pieces, so the cancel waits for the event that
         // reaches the full count.
         return e.state == AppUpdateState::downloading && e.receivedBytes >= 100 * 1024;
       }},
      {"AfterTheBytesBeforeTheEnd", sandbox::Fault::stalledBody(static_cast<size_t>(size)),
       [size](const AppUpdateProgress& e) {
         // Every byte has come but the body has not been closed, so the download still counts as
         // running and can be cancelled.
         return e.state == AppUpdateState::downloading && e.receivedBytes == size;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->clearFaults();
    sandbox->setFault(packagePath(), *c.fault);
    Outcome outcome = update(c.cancelWhen);
    EXPECT_EQ(outcome.last(), "failed: cancelled");
    EXPECT_FALSE(outcome.has(AppUpdateState::verifying));
    ASSERT_TRUE(outcome.cancelToFailed.has_value());
    // Measured from the cancel itself, so the time spent downloading before it does not count.
    EXPECT_LT(*outcome.cancelToFailed, 1s);
    EXPECT_FALSE(installed.has_value());
  }
}

// From verifying on, a cancel is ignored: the run goes on to installing, and no failed event ends
// it.
TEST_F(AppUpdateTest, CancelAfterTheDownloadChangesNothing) {
  Outcome outcome = update([](const AppUpdateProgress& e) {
    return e.state == AppUpdateState::verifying;
  });
  EXPECT_EQ(outcome.last(), "installing");
  EXPECT_TRUE(installed.has_value());
}

TEST_F(AppUpdateTest, TheFolderGoesHalfAnHourAfterAFailure) {
  // Declared before the options and the service, which hold its address, so that it outlives both.
  platform::TestClock clock;
  AppUpdateOptions options = seamOptions();
  options.clock = &clock;
  RemoteAppUpdateAsset what = asset;
  what.url += ".missing";
  // Not made through update(), because the service has to stay alive while the clock moves on to
  // the deletion.
  AppUpdateService service(platform::http::Client(), [](int) {}, options);
  Outcome outcome = platform::runUntilComplete(follow(service.install(what), nullptr));
  EXPECT_EQ(outcome.last(), "failed: Download failed with HTTP 404.");
  auto folders = [this] {
    return std::distance(fs::directory_iterator(temporary), fs::directory_iterator());
  };
  EXPECT_EQ(folders(), 1);
  // One second short of half an hour: the folder must still be there. The next second makes 1800
  // and removes it.
  clock.advance(std::chrono::seconds(1799));
  EXPECT_EQ(folders(), 1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(folders(), 0);
}

// A folder that holds the lock file, held locked by this test (as a live process holds its own)
// or not (its process was killed).
void lockedFolder(const fs::path& folder, std::optional<int>* heldFd = nullptr) {
  fs::create_directories(folder);
  testsupport::writeFile(folder / AppUpdateService::kInUseLock, "");
  testsupport::writeFile(folder / kPackageName, "halb geladen");
  // A lock file that nobody holds is what a killed process leaves, since the kernel drops its lock
  // when it ends.
  if (!heldFd) return;
  // The descriptor stays open after the return, because closing it would release the lock; the
  // caller closes it. A flock lock belongs to the open file, not to the process, so a sweep in
  // this same process that opens the file anew still finds it locked.
  int fd = ::open((folder / AppUpdateService::kInUseLock).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock held elsewhere fail at once instead of blocking the test. On failure only
  // this helper returns, and heldFd stays empty.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  *heldFd = fd;
}

void changedHoursAgo(const fs::path& path, int hours) {
  // Uses the clock of the file times themselves, so no conversion from another clock can shift the
  // age.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
}

// What an update of a killed process left behind goes at the next start; what may still be in
// use stays.
TEST(AppUpdateSweep, LeftoverFoldersOfEndedProcessesGoAtTheNextStart) {
  testsupport::TempDir dir;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  std::optional<int> held;
  // Lock file present but free, and no installer started: nobody needs it, so it goes.
  lockedFolder(tmp / "orvanta-app-update-killed");
  lockedFolder(tmp / "orvanta-app-update-live", &held);
  lockedFolder(tmp / "orvanta-app-update-installing");
  // The app has ended and its lock is free, but a fresh marker says that an installer may still be
  // reading the package, so the folder stays.
  testsupport::writeFile(tmp / "orvanta-app-update-installing" / AppUpdateService::kStartedMarker, "");
  lockedFolder(tmp / "orvanta-app-update-installer-gone");
  testsupport::writeFile(tmp / "orvanta-app-update-installer-gone" / AppUpdateService::kStartedMarker,
                         "");
  // The same state with a marker two hours old no longer counts as a running installer, so this
  // folder goes.
  changedHoursAgo(tmp / "orvanta-app-update-installer-gone" / AppUpdateService::kStartedMarker, 2);
  lockedFolder(tmp / "orvanta-app-update-installed");
  testsupport::writeFile(tmp / "orvanta-app-update-installed" / AppUpdateService::kStartedMarker, "");
  // The exit code shows that the installer has finished, so the folder goes although its marker is
  // fresh. That the code is a failure makes no difference.
  testsupport::writeFile(tmp / "orvanta-app-update-installed" / AppUpdateService::kExitFile, "100\n");
  // Without a lock file (an older version's, or made a moment ago): by its age.
  fs::create_directories(tmp / "orvanta-app-update-old");
  changedHoursAgo(tmp / "orvanta-app-update-old", 2);
  fs::create_directories(tmp / "orvanta-app-update-fresh");
  // Not the app's: a link of that name, and another folder.
  fs::create_directories(dir / "elsewhere");
  // Free to be swept if it lay in the temporary folder, so a sweep that followed the link could do
  // harm here.
  lockedFolder(dir / "elsewhere" / "inside");
  fs::create_directory_symlink(dir / "elsewhere", tmp / "orvanta-app-update-link");
  fs::create_directories(tmp / "orvanta-app-other");
  changedHoursAgo(tmp / "orvanta-app-other", 2);

  // The four are killed, installer-gone, installed and old.
  EXPECT_EQ(AppUpdateService::sweepLeftoverDownloads(tmp.string()), 4u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"orvanta-app-other", "orvanta-app-update-fresh",
                                            "orvanta-app-update-installing",
                                            "orvanta-app-update-link",
                                            "orvanta-app-update-live"}));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "inside" / kPackageName));
  EXPECT_TRUE(fs::exists(tmp / "orvanta-app-update-live" / kPackageName));
  ::close(*held);
  // Its process gone, the live one's goes too.
  EXPECT_EQ(AppUpdateService::sweepLeftoverDownloads(tmp.string()), 1u);
}

// The folder of a real update is locked while its process lives: during the download, and after
// a failure until its deletion is due. Once the process is gone (here: the service), the next
// start removes it.
TEST_F(AppUpdateTest, AnUpdatesFolderIsSweptOnlyOnceItsProcessIsGone) {
  auto folders = [this] {
    return std::distance(fs::directory_iterator(temporary), fs::directory_iterator());
  };
  {
    // The stall keeps the download under way, so the first sweep meets a folder that is in use.
    sandbox->setFault(packagePath(), sandbox::Fault::stalledBody(100 * 1024));
    // Lives in the inner block: its end there plays the end of the process and frees the folder's
    // lock.
    AppUpdateService service(platform::http::Client(), [](int) {}, seamOptions());
    AppUpdateSession session = service.install(asset);
    // Waits for the folder as well as the request. Without a folder the sweep would find nothing,
    // and its 0 would prove nothing.
    ASSERT_TRUE(platform::pumpUntil(
        [&] { return sandbox->requestCount(packagePath()) == 1 && folders() == 1; }, 10s));
    EXPECT_EQ(AppUpdateService::sweepLeftoverDownloads(temporary.string()), 0u);
    session.cancel();
    Outcome outcome = platform::runUntilComplete(follow(std::move(session), nullptr));
    EXPECT_EQ(outcome.last(), "failed: cancelled");
    // The failed update still holds its folder until the deletion is due, so a sweep by another
    // start leaves it alone.
    EXPECT_EQ(AppUpdateService::sweepLeftoverDownloads(temporary.string()), 0u);
    EXPECT_EQ(folders(), 1);
  }
  EXPECT_EQ(AppUpdateService::sweepLeftoverDownloads(temporary.string()), 1u);
  EXPECT_EQ(folders(), 0);
}

TEST(AppUpdateDigest, MatchesSha256sum) {
  testsupport::TempDir dir;
  // An empty file, a single byte, and one byte more than 1 MiB, which leaves a rest of one byte
  // after full blocks of any power of two up to that size.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    fs::path file = testsupport::writeFile(dir / ("f" + std::to_string(size)), packageBytes(size));
    platform::process::RunResult sum = platform::runUntilComplete(
        platform::process::run(platform::process::Command::program({"sha256sum", file.string()})));
    ASSERT_TRUE(sum.status.success());
    // sha256sum prints the digest as 64 hex digits, followed by the file's name, which is cut off
    // here.
    std::string expected = sum.stdoutText().substr(0, 64);
    EXPECT_EQ(platform::runUntilComplete(AppUpdateService::sha256ForFile(file.string())), expected);
  }
  // A file that cannot be opened must give an error and not the digest of empty input.
  EXPECT_THROW(platform::runUntilComplete(AppUpdateService::sha256ForFile((dir / "none").string())),
               std::runtime_error);
}

TEST(AppUpdateStatics, QuotingFailureAndLogPath) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  // Inside single quotes the shell takes everything as it stands, so $(x) and the backticks need
  // no escape. Only the single quote itself does: it closes the string, adds an escaped quote and
  // opens a new one, which turns it's into 'it'\''s'. The empty text becomes '', so it still
  // counts as an argument.
  const Case cases[] = {
      {"", "''"}, {"plain", "'plain'"}, {"it's", "'it'\\''s'"}, {"$(x) `y` \"z\"", "'$(x) `y` \"z\"'"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppUpdateService::shellQuote(c.text), c.quoted);
  EXPECT_FALSE(platform::runUntilComplete(AppUpdateService::consumePendingUpdateFailure()));
  EXPECT_EQ(fs::path(AppUpdateService::windowsUpdateResultLogPath()).filename(),
            "orvanta-app-update-result.log");
  // The share is held between 0 and 1: 15 of 10 bytes gives 1.0 and not 1.5, and -5 of 10 gives
  // 0.0. With a total of 0 there is no share to give, so the result is empty.
  AppUpdateProgress progress(AppUpdateState::downloading, 15, 10);
  EXPECT_EQ(progress.progress(), 1.0);
  EXPECT_FALSE(AppUpdateProgress(AppUpdateState::downloading, 5, 0).progress().has_value());
  EXPECT_EQ(AppUpdateProgress(AppUpdateState::downloading, -5, 10).progress(), 0.0);
  EXPECT_STREQ(AppUpdateCancelledException().what(), "Update cancelled.");
}

}  // namespace
}  // namespace orvanta
