#include "app/models/auth_models.h"

#include <glib.h>

#include "app/models/json_fields.h"

namespace orvanta {

namespace jf = json_fields;

AuthenticatedUser AuthenticatedUser::fromJson(const nlohmann::json& json) {
  jf::object(json, "User");
  AuthenticatedUser user{
      .email = jf::string(json, "email"),
      .name = jf::string(json, "name"),
      .avatarUrl = jf::optionalString(json, "avatar_url", "avatarUrl"),
  };
  // Read for their types only.
  jf::string(json, "id");
  jf::string(json, "username");
  jf::optionalString(json, "gitlabTokenGitPreview", "gitAccessTokenPreview");
  jf::optionalBoolean(json, "hasGitlabTokenGit", "hasGitAccessToken");
  jf::optionalString(json, "gitlabUsername", "username");
  jf::optionalString(json, "gitlabTokenGit", "gitAccessToken");
  return user;
}

UserOrganization UserOrganization::fromJson(const nlohmann::json& json) {
  jf::object(json, "Organization");
  UserOrganization organization{
      .id = jf::string(json, "id"),
      .name = jf::string(json, "name"),
      .slug = jf::string(json, "slug"),
      .role = jf::string(json, "role"),
      .projectCount = jf::optionalInteger(json, "projectCount").value_or(0),
      .logoUrl = jf::optionalString(json, "logoUrl"),
  };
  jf::optionalString(json, "description");
  return organization;
}

UserProjectRepositoryMeta UserProjectRepositoryMeta::fromJson(const nlohmann::json& json) {
  jf::object(json, "Repository");
  return {.type = jf::optionalString(json, "type"), .name = jf::optionalString(json, "name")};
}

UserProject UserProject::fromJson(const nlohmann::json& json) {
  jf::object(json, "Project");
  UserProject project{
      .id = jf::string(json, "id"),
      .name = jf::string(json, "name"),
      .slug = jf::string(json, "slug"),
      .description = jf::optionalString(json, "description").value_or(""),
      .gitlabGroupPath = jf::optionalString(json, "gitlabGroupPath").value_or(""),
      .accessLevel = jf::optionalString(json, "accessLevel"),
      .createdAt = parseBackendDateTime(jf::optionalString(json, "createdAt")),
      .iconUrl = jf::optionalString(json, "iconUrl"),
  };
  auto repositories = json.find("repositories");
  if (repositories != json.end() && !repositories->is_null()) {
    if (!repositories->is_array()) {
      throw JsonFieldError("Field \"repositories\" must be a list, not " +
                           std::string(repositories->type_name()) + ".");
    }
    for (const auto& entry : *repositories) {
      if (entry.is_object()) UserProjectRepositoryMeta::fromJson(entry);
    }
  }
  return project;
}

std::optional<std::chrono::system_clock::time_point> tryParseIsoDateTime(const std::string& text) {
  GTimeZone* local = g_time_zone_new_local();
  GDateTime* parsed = g_date_time_new_from_iso8601(text.c_str(), local);
  g_time_zone_unref(local);
  if (parsed == nullptr) return std::nullopt;
  auto micros = std::chrono::seconds(g_date_time_to_unix(parsed)) +
                std::chrono::microseconds(g_date_time_get_microsecond(parsed));
  g_date_time_unref(parsed);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(micros));
}

std::chrono::system_clock::time_point parseBackendDateTime(const std::optional<std::string>& text) {
  if (!text) return {};
  return tryParseIsoDateTime(*text).value_or(std::chrono::system_clock::time_point{});
}

}  // namespace orvanta
