#pragma once

// Records of the signed-in account as the backend returns them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta {

// GET "/auth/me".
struct AuthenticatedUser {
  std::string email;
  std::string name;
  std::optional<std::string> avatarUrl;

  static AuthenticatedUser fromJson(const nlohmann::json& json);
  bool operator==(const AuthenticatedUser&) const = default;
};

// An entry of GET "/my/organizations".
struct UserOrganization {
  std::string id;
  std::string name;
  std::string slug;
  std::string role;
  std::int64_t projectCount = 0;
  std::optional<std::string> logoUrl;

  static UserOrganization fromJson(const nlohmann::json& json);
  bool operator==(const UserOrganization&) const = default;
};

struct UserProjectRepositoryMeta {
  std::optional<std::string> type;
  std::optional<std::string> name;

  static UserProjectRepositoryMeta fromJson(const nlohmann::json& json);
  bool operator==(const UserProjectRepositoryMeta&) const = default;
};

// An entry of GET "/my/organizations/<organization id>/projects".
struct UserProject {
  std::string id;
  std::string name;
  std::string slug;
  std::string description;
  std::string gitlabGroupPath;
  // Absent when the user is no member of the project.
  std::optional<std::string> accessLevel;
  std::chrono::system_clock::time_point createdAt;
  std::optional<std::string> iconUrl;

  static UserProject fromJson(const nlohmann::json& json);
  bool operator==(const UserProject&) const = default;
};

// An ISO 8601 date-time: with a zone designator a UTC time, without one a local time. Absent or
// unparsable text gives the epoch.
std::chrono::system_clock::time_point parseBackendDateTime(const std::optional<std::string>& text);

// The same reading of an ISO 8601 date-time, but none for a text that is not one.
std::optional<std::chrono::system_clock::time_point> tryParseIsoDateTime(const std::string& text);

}  // namespace orvanta
