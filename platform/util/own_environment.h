#pragma once

// Variables a launcher sets for its own process only.
//
// A launcher may set a variable that a library it loads reads at start (GDK_GL=disable, so that
// GDK does not set GL up for a program that draws nothing with it). The programs the process
// starts (editors, terminals, scripts, the browser) must not inherit such a value: they get the
// environment as the user had it. The launcher sets the variable with setOwnVariableUnlessSet,
// which records its name in kOwnVariablesName; the process layer and the URL opener leave every
// recorded variable, and the record itself, out of a child's environment.
//
// Header only: the launcher uses it before it has loaded anything of the platform's libraries.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The record: the names of the variables this process set for itself, separated by ':'.
inline constexpr char kOwnVariablesName[] = "LAUNCHER_OWN_VARIABLES";

// Sets `name` to `value` for this process only, unless the environment holds `name` already (a
// user's own value wins, and stays the children's). True when it set it. Call it before any
// other thread runs: it changes the process's environment.
inline bool setOwnVariableUnlessSet(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return false;
  std::string record;
  if (const char* recorded = std::getenv(kOwnVariablesName)) record = std::string(recorded) + ':';
  record += name;
  setenv(name, value, 1);
  setenv(kOwnVariablesName, record.c_str(), 1);
  return true;
}

// The variables a child leaves out: those this process set for itself, then the record. Empty
// when the process set none.
inline std::vector<std::string> ownVariables() {
  const char* recorded = std::getenv(kOwnVariablesName);
  if (recorded == nullptr) return {};
  std::vector<std::string> names;
  std::string_view rest(recorded);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (colon != 0) names.emplace_back(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  names.emplace_back(kOwnVariablesName);
  return names;
}

}  // namespace platform
