#pragma once

// Business teams as the cloud service sends them: a team with its members, a team in the account's list
// and a device assigned to a team. Times are kept as the texts the service sends.

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace quillfen::biz {

// One member of a team.
struct TeamMember {
  std::string account_id;
  std::optional<std::string> phone;
  std::string role;

  bool operator==(const TeamMember&) const = default;
};

constexpr auto json_record(const TeamMember*) {
  using R = TeamMember;
  return json::record<R>("TeamMember", json::required("account_id", &R::account_id), json::optional("phone", &R::phone),
                         json::defaulted("role", &R::role));
}

// One team with its members; every member may be absent.
struct TeamDetail {
  std::string id;
  std::string name;
  std::optional<std::string> created_at;
  std::optional<std::string> owner_account_id;
  std::vector<TeamMember> members;

  bool operator==(const TeamDetail&) const = default;
};

constexpr auto json_record(const TeamDetail*) {
  using R = TeamDetail;
  return json::record<R>("TeamDetail", json::defaulted("id", &R::id), json::defaulted("name", &R::name),
                         json::optional("created_at", &R::created_at),
                         json::optional("owner_account_id", &R::owner_account_id),
                         json::defaulted("members", &R::members));
}

// One team in the account's list of teams.
struct TeamSummary {
  std::string id;
  std::string name;
  std::optional<std::string> created_at;

  bool operator==(const TeamSummary&) const = default;
};

constexpr auto json_record(const TeamSummary*) {
  using R = TeamSummary;
  return json::record<R>("TeamSummary", json::required("id", &R::id), json::required("name", &R::name),
                         json::optional("created_at", &R::created_at));
}

// One device assigned to a team.
struct TeamDevice {
  std::string id;
  std::optional<std::string> device_name;
  std::optional<std::string> carrier;
  std::optional<std::string> status;
  std::optional<std::string> last_seen_at;

  bool operator==(const TeamDevice&) const = default;
};

constexpr auto json_record(const TeamDevice*) {
  using R = TeamDevice;
  return json::record<R>("TeamDevice", json::required("id", &R::id), json::optional("device_name", &R::device_name),
                         json::optional("carrier", &R::carrier), json::optional("status", &R::status),
                         json::optional("last_seen_at", &R::last_seen_at));
}

}  // namespace quillfen::biz
