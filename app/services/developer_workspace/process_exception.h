#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {

// A program the app ran (or wanted to run) failed: which one, with which arguments, its exit code
// and the text to show (what()). Never carries a secret: tokens go to a child's standard input,
// not into its arguments.
class ProcessException : public std::runtime_error {
 public:
  ProcessException(std::string executable, std::vector<std::string> arguments, int errorCode,
                   const std::string& message)
      : std::runtime_error(message),
        executable_(std::move(executable)),
        arguments_(std::move(arguments)),
        errorCode_(errorCode) {}

  const std::string& executable() const { return executable_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  int errorCode() const { return errorCode_; }
  std::string message() const { return what(); }

 private:
  std::string executable_;
  std::vector<std::string> arguments_;
  int errorCode_;
};

}  // namespace orvanta
