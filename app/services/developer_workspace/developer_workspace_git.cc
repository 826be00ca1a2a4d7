// The git identity stored in the product's workspace git configuration file.

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/models/json_fields.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/process/process.h"

namespace orvanta {
namespace {

// One value of the file, trimmed; empty when git exits with another code than 0. No time-out.
platform::Future<std::string> readGitConfigValue(std::string git, std::string file, std::string key,
                                                 std::map<std::string, std::optional<std::string>> environment) {
  platform::process::Command command =
      platform::process::Command::program({std::move(git), "config", "--file", std::move(file),
                                           std::move(key)});
  command.environment = std::move(environment);
  platform::process::RunResult result = co_await platform::process::run(std::move(command));
  if (!result.status.success()) co_return std::string();
  co_return json_fields::trimmed(result.stdoutText());
}

}  // namespace

platform::Future<GitIdentity> DeveloperWorkspaceService::loadGitIdentity() {
  std::optional<std::string> git = co_await resolveExecutable("git");
  std::optional<std::string> home = homeDirectory();
  if (!git || !home) co_return GitIdentity{};
  std::string file = *home + "/.config/orvanta/workspace-git.config";
  std::error_code error;
  if (!std::filesystem::exists(file, error)) co_return GitIdentity{};
  // A failure to start git reaches the caller.
  std::string name = co_await readGitConfigValue(*git, file, "user.name", childEnvironment());
  std::string email = co_await readGitConfigValue(*git, file, "user.email", childEnvironment());
  co_return GitIdentity{.name = std::move(name), .email = std::move(email)};
}

}  // namespace orvanta
