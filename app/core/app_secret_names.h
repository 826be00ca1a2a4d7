#pragma once

// The app's own secrets for the crash layer's scrubber (platform/crash/scrubber.h), beyond the
// generic ones it knows: the headers of the tunnel's and the agent's requests and the JSON members
// that carry the agent's and the bootstrap tokens. Every scrubbing of the app hands them over: the
// logger's console lines, the support report and the crash reports.

#include "platform/crash/scrubber.h"

namespace orvanta {

const platform::crash::SecretNames& appSecretNames();

}  // namespace orvanta
