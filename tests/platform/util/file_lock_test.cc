#include "platform/util/file_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace {

using platform::FileLock;
using Mode = platform::FileLock::Mode;
using testsupport::modeOf;
using testsupport::TempDir;

TEST(FileLock, TryLockGetsWhatTheHolderLeavesFree) {
  const struct {
    Mode held;
    Mode tried;
    bool got;
  } cases[] = {
      {Mode::exclusive, Mode::exclusive, false},
      {Mode::exclusive, Mode::shared, false},
      {Mode::shared, Mode::exclusive, false},
      {Mode::shared, Mode::shared, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "held " << (c.held == Mode::shared ? "shared" : "exclusive") << ", tried "
                 << (c.tried == Mode::shared ? "shared" : "exclusive"));
    TempDir dir;
    // Two open files of one process exclude each other as two processes would.
    std::optional<FileLock> holder = FileLock::tryLock(dir / "lock", c.held);
    ASSERT_TRUE(holder);
    EXPECT_EQ(FileLock::tryLock(dir / "lock", c.tried).has_value(), c.got);
    holder.reset();
    EXPECT_TRUE(FileLock::tryLock(dir / "lock", c.tried));
  }
}

TEST(FileLock, CreatesAPrivateLockFileAndFailsWithoutAFolder) {
  TempDir dir;
  { FileLock lock(dir / "lock"); }
  EXPECT_EQ(modeOf(dir / "lock"), 0600);
  EXPECT_THROW(FileLock(dir / "missing/lock"), std::system_error);
  EXPECT_FALSE(FileLock::tryLock(dir / "missing/lock"));
}

}  // namespace
