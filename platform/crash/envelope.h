#pragma once

#include <string>
#include <string_view>

#include "platform/crash/dsn.h"
#include "platform/crash/event.h"

namespace platform::crash {

// The name and version a client reports itself with.
struct SdkInfo {
  std::string name;
  std::string version;
};

// One event as an envelope of the service's ingest protocol: a header line (event id, DSN, SDK),
// then the item header line ({"type":"event","length":N,...}) and the event payload (JSON), each
// line ended by "\n". Text that is not valid UTF-8 is replaced, never rejected.
std::string serializeEnvelope(const Event& event, const Dsn& dsn, const SdkInfo& sdk);

// The content type of an envelope upload.
inline constexpr std::string_view kEnvelopeContentType = "application/x-sentry-envelope";

}  // namespace platform::crash
