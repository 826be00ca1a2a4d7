#pragma once

#include <string>
#include <vector>

namespace orvanta {

// The arguments the launcher handed to the app (its command line without the program name),
// kept for the life of the process.
const std::vector<std::string>& launchArguments();
void setLaunchArguments(std::vector<std::string> arguments);

}  // namespace orvanta
