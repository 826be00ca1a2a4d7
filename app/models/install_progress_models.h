#pragma once

// The progress of a long operation on the developer's computer (installing or removing a tool,
// cloning a project, configuring git, installing the editor extension): a session with a stream
// of events and, where it can be stopped, a cancel request.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/stream.h"

namespace orvanta {

// State of one progress event: running marks an intermediate event, the other three are final.
enum class DeveloperToolInstallState { running, success, failure, cancelled };

// Status of one named step of a long operation. done, failed and skipped count as finished.
enum class InstallProgressStepStatus { pending, running, done, failed, skipped };

// One named step of a multi-step session. A change is a new value with the same id and label.
struct InstallProgressStep {
  std::string id;     // stable key within its session
  std::string label;  // shown to the user
  InstallProgressStepStatus status = InstallProgressStepStatus::pending;

  bool operator==(const InstallProgressStep&) const = default;
};

// The one user action a session can ask for.
inline constexpr char kDockerDesktopConfirmAction[] = "docker-desktop-confirm";

// One progress event.
struct ToolInstallProgress {
  std::string message;
  DeveloperToolInstallState state = DeveloperToolInstallState::running;
  // The complete current step list; only multi-step sessions (clone) fill it.
  std::vector<InstallProgressStep> steps;
  std::optional<std::string> userAction;

  bool needsDockerDesktopConfirmation() const {
    return userAction.has_value() && *userAction == kDockerDesktopConfirmAction;
  }
  bool isFinal() const { return state != DeveloperToolInstallState::running; }

  bool operator==(const ToolInstallProgress&) const = default;
};

// The handle of one running operation, owned by the one consumer it was handed to. The stream:
// zero or more running events, then one final event, then its end. requestCancel is empty for
// sessions that cannot be cancelled.
struct ToolInstallSession {
  platform::Stream<ToolInstallProgress> stream;
  std::function<void()> requestCancel;

  bool canCancel() const { return static_cast<bool>(requestCancel); }
};

}  // namespace orvanta
