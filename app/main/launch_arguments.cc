/*
 * Holds one argument list for the whole process, which the setter replaces and the getter exposes
 * by reference.
 */
#include "app/main/launch_arguments.h"

#include <utility>

namespace orvanta {
namespace {

std::vector<std::string>& storedArguments() {
  // Never deleted, so the reference stays usable even while static objects are destroyed at exit.
  static auto* arguments = new std::vector<std::string>();
  return *arguments;
}

}  // namespace

const std::vector<std::string>& launchArguments() { return storedArguments(); }

void setLaunchArguments(std::vector<std::string> arguments) {
  storedArguments() = std::move(arguments);
}

}  // namespace orvanta
