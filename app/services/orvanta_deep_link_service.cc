#include "app/services/orvanta_deep_link_service.h"

#include <glib.h>

#include <exception>
#include <string>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "platform/embedding/plugins/gtk_application_plugin.h"
#include "platform/embedding_client/host_channels.h"

namespace orvanta {

namespace {

using json_fields::trimmed;

std::string lowerTrimmed(const char* text) {
  std::string value = trimmed(text != nullptr ? text : "");
  for (char& c : value) c = g_ascii_tolower(c);
  return value;
}

// The query's parameters, decoded by the form rules ("+" is a blank); names as written.
std::optional<std::string> queryParameter(GHashTable* parameters, const char* name) {
  if (parameters == nullptr) return std::nullopt;
  auto* value = static_cast<const char*>(g_hash_table_lookup(parameters, name));
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool isLaunch(const nlohmann::json& message) {
  return message.is_object() && message.value("event", nlohmann::json()) == "launch";
}

// The first file of a launch message, if any.
std::optional<std::string> launchLink(const nlohmann::json& message) {
  auto files = message.value("files", nlohmann::json());
  if (!files.is_array() || files.empty() || !files[0].is_string()) return std::nullopt;
  return files[0].get<std::string>();
}

// Passes the source's initial link, or its failure, on to `first`. A failure after `first` was
// settled (the wait ended) goes to the unobserved-error sink.
platform::Future<void> forwardInitialLink(platform::Future<std::optional<std::string>> initial,
                                          platform::Promise<std::optional<std::string>> first) {
  try {
    std::optional<std::string> link = co_await initial;
    first.resolve(std::move(link));
  } catch (...) {
    if (first.isCompleted()) {
      platform::reportUnobservedError(std::current_exception());
    } else {
      first.reject(std::current_exception());
    }
  }
}

}  // namespace

std::optional<OrvantaOpenProjectDeepLink> parseOrvantaOpenProjectDeepLink(const std::string& uri) {
  g_autoptr(GUri) parsed = g_uri_parse(
      uri.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED_QUERY),
      nullptr);
  if (parsed == nullptr) return std::nullopt;
  if (lowerTrimmed(g_uri_get_scheme(parsed)) != "orvanta") return std::nullopt;

  std::string host = lowerTrimmed(g_uri_get_host(parsed));
  std::string path = lowerTrimmed(g_uri_get_path(parsed));
  if (host != "open-project" && path != "/open-project" && path != "open-project") {
    return std::nullopt;
  }

  g_autoptr(GHashTable) parameters = nullptr;
  if (const char* query = g_uri_get_query(parsed)) {
    parameters = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
    if (parameters == nullptr) return std::nullopt;  // not UTF-8 once decoded
  }
  std::string projectId = trimmed(queryParameter(parameters, "projectId").value_or(""));
  if (projectId.empty()) return std::nullopt;
  std::string slug = trimmed(queryParameter(parameters, "organizationSlug").value_or(""));
  return OrvantaOpenProjectDeepLink{std::move(projectId),
                                    slug.empty() ? std::nullopt : std::optional<std::string>(slug)};
}

HostDeepLinkSource::HostDeepLinkSource(platform::embedding::HostChannels* channels)
    : channels_(channels) {
  if (channels_ == nullptr) {
    initial_.resolve(std::nullopt);
    return;
  }
  channels_->setHandler(GTK_APPLICATION_PLUGIN_CHANNEL, [this](const nlohmann::json& message) {
    if (isLaunch(message)) receiveLaunch(launchLink(message));
    return nlohmann::json();
  });
}

HostDeepLinkSource::~HostDeepLinkSource() {
  if (channels_ != nullptr) channels_->setHandler(GTK_APPLICATION_PLUGIN_CHANNEL, nullptr);
  initial_.resolve(std::nullopt);
  links_.close();
}

void HostDeepLinkSource::receiveLaunch(const std::optional<std::string>& link) {
  if (!initialLinkSettled_) {
    initialLinkSettled_ = true;
    initial_.resolve(link);
  } else if (link) {
    links_.add(*link);
  }
}

platform::Future<std::optional<std::string>> HostDeepLinkSource::initialLink() {
  return initial_.future();
}

void HostDeepLinkSource::endInitialLinkWait() {
  initialLinkSettled_ = true;
  initial_.resolve(std::nullopt);
}

platform::Stream<std::string> HostDeepLinkSource::linkStream() { return links_.stream(); }

OrvantaDeepLinkService::OrvantaDeepLinkService(std::shared_ptr<DeepLinkSource> source,
                                               std::chrono::milliseconds initialLinkWait,
                                               platform::Clock& clock)
    : source_(std::move(source)), initialLinkWait_(initialLinkWait), clock_(&clock) {}

platform::Future<void> OrvantaDeepLinkService::initialize() {
  // The launcher sends its launch message at once; should it not come, the start goes on without
  // the launch link rather than keep the window from painting.
  platform::Promise<std::optional<std::string>> first;
  auto waitEnded = std::make_shared<bool>(false);
  platform::spawn(forwardInitialLink(source_->initialLink(), first));
  platform::Timer bound(
      initialLinkWait_,
      [first, waitEnded, source = source_] {
        if (first.isCompleted()) return;
        *waitEnded = true;
        source->endInitialLinkWait();
        first.resolve(std::nullopt);
      },
      *clock_);
  std::optional<std::string> initial = co_await first.future();
  bound.cancel();
  if (*waitEnded) {
    QnLogger::info("[DeepLink] No launch message within " +
                   std::to_string(initialLinkWait_.count()) +
                   " ms; starting without a launch link");
  }
  if (initial) handleUri(*initial);
  if (!subscription_) {
    subscription_.emplace(
        source_->linkStream().listen([this](std::string uri) { handleUri(uri); }));
  }
}

std::optional<OrvantaOpenProjectDeepLink> OrvantaDeepLinkService::consumePendingOpenProject() {
  return std::exchange(pending_, std::nullopt);
}

void OrvantaDeepLinkService::handleUri(const std::string& uri) {
  auto link = parseOrvantaOpenProjectDeepLink(uri);
  if (!link) return;
  pending_ = *link;
  if (!handler_) return;
  try {
    platform::spawn(handler_(*link));
  } catch (...) {
    platform::reportUnobservedError(std::current_exception());
  }
}

}  // namespace orvanta
