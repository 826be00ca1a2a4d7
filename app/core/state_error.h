#pragma once

#include <stdexcept>

namespace orvanta {

// An operation asked for something the app's state cannot give: a build value that is not
// configured, a process without output streams, no organization selected. The message is the text
// the caller shows or logs.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvanta
