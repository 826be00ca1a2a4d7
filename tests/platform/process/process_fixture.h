#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "tests/support/process_groups.h"
#include "tests/support/temp_dir.h"

namespace platform::process::fixture {

using namespace std::chrono_literals;
using testsupport::membersOfGroup;
using testsupport::liveMembersOfGroup;
using testsupport::readProcStat;
using testsupport::waitForGroupGone;

// Every test of a process group: SIGPIPE ignored as in the app, orphans adopted, and the group of
// every child the test registers gone (killed if need be) at the end.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ignoreSigpipe();
    testsupport::becomeSubreaper();
  }

  void TearDown() override { groups_.reset(); }

  // Starts `command` and registers its group for the check at the end.
  Process startTracked(Command command) {
    Process process = start(std::move(command));
    groups_->track(process.pid());
    return process;
  }

  static ExitStatus waitForExit(const Process& process) {
    return runUntilComplete(process.exitStatus());
  }

  std::optional<testsupport::ProcessGroupWatch> groups_{std::in_place};
};

}  // namespace platform::process::fixture
