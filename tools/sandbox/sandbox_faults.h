#pragma once

// The sandbox's faults (folder-internal): a fault from the control API's JSON, the deep bodies,
// and a normal answer sent as a body fault says (in pieces, with silences, stalling or cut off).

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "platform/async/future.h"
#include "platform/http/response.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta::sandbox {

// The fault a POST to /__sandbox/faults describes, or what is wrong with the body.
std::variant<Fault, std::string> faultFromControlBody(const nlohmann::json& body);

// kDeepBodyLevels nested arrays or objects.
std::string deepBody(OutsizedBody kind);

// Waits for `duration`, or until the sandbox stops when none; none once the sandbox is gone.
using BodyFaultWait = std::function<std::optional<platform::Future<void>>(
    std::optional<std::chrono::milliseconds> duration)>;

// `response` with its body sent as `fault` says.
platform::http::Response withBodyFault(platform::http::Response response, const Fault& fault,
                                       BodyFaultWait wait);

}  // namespace orvanta::sandbox
