#include "platform/crash/envelope.h"

#include "platform/json/bounded_json.h"

namespace platform::crash {

std::string serializeEnvelope(const Event& event, const Dsn& dsn, const SdkInfo& sdk) {
  nlohmann::json sdkJson = {{"name", sdk.name}, {"version", sdk.version}};
  nlohmann::json payloadJson = toJson(event);
  payloadJson["sdk"] = sdkJson;
  std::string payload = dumpJson(payloadJson);

  nlohmann::json header = {{"event_id", event.eventId}, {"dsn", dsn.toString()}, {"sdk", sdkJson}};
  nlohmann::json itemHeader = {
      {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};

  std::string envelope = dumpJson(header);
  envelope += '\n';
  envelope += dumpJson(itemHeader);
  envelope += '\n';
  envelope += payload;
  envelope += '\n';
  return envelope;
}

}  // namespace platform::crash
