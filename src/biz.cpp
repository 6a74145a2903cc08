/*
 * Wraps the account service's team endpoints as typed calls and registers each one as an inline UI
 * command. Every call builds a path under the teams path, percent-encoding each id, and sends it
 * with the current hardware id through self_service. A transport failure or a non-2xx status
 * reaches the caller as one error string. The answer is then decoded into a record (the lists and
 * the team detail), handed back as raw JSON, or reduced to plain success for the deletions.
 */
#include "biz.h"

#include <type_traits>

#include <fmt/format.h>

#include "cloud_client.h"
#include "self_service.h"
#include "ui/command_bodies.h"

namespace quillfen::biz {

namespace {

using Answer = std::expected<cloud::Response, std::string>;

// The collection path: GET lists teams and POST creates one; team_path appends a team id as one
// more segment.
constexpr std::string_view kTeamsPath = "/api/v1/me/teams";

// cloud::successful turns a 2xx answer into the Response and any other status into the service's
// error text, so callers only ever see success or a string.
Answer account_read(std::string_view path) {
  return cloud::successful(self_service::account_get(self_service::current_hardware_id(), path));
}

Answer account_write(std::string_view path, const json::Any& body) {
  return cloud::successful(self_service::account_post_json(self_service::current_hardware_id(), path, body));
}

Answer account_remove(std::string_view path) {
  return cloud::successful(self_service::account_delete(self_service::current_hardware_id(), path));
}

// Example: team id "a/b" gives "/api/v1/me/teams/a%2Fb", and "." gives ".../%2E", so an id can
// never add path steps or fold one away.
std::string team_path(std::string_view team_id) {
  return fmt::format("{}/{}", kTeamsPath, cloud::percent_encode(team_id));
}

// The body as one JSON value, handed on as received.
std::expected<json::Any, std::string> passed_through(Answer answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = json::read<json::Any>(answer->body);
  // A 2xx body that is not JSON reports the fixed kDecodeError rather than the parser's own text.
  if (!value) return std::unexpected(std::string(cloud::kDecodeError));
  return value;
}

// The list answers come either as the bare array or as an object holding it under one key, which
// may be missing (an empty list). The list is read from the answer's text itself, so that a field given
// twice inside an element is still refused.
struct TeamsAnswer {
  std::vector<TeamSummary> teams;
};

constexpr auto json_record(const TeamsAnswer*) {
  return json::record<TeamsAnswer>("TeamsAnswer", json::defaulted("teams", &TeamsAnswer::teams));
}

struct TeamDevicesAnswer {
  std::vector<TeamDevice> devices;
};

constexpr auto json_record(const TeamDevicesAnswer*) {
  return json::record<TeamDevicesAnswer>("TeamDevicesAnswer", json::defaulted("devices", &TeamDevicesAnswer::devices));
}

// Reads the body twice: first as a generic value to learn its shape, then from the same text as
// the typed list. `list` is a member pointer that selects the vector inside Wrapper. `failure` is
// a format pattern with one "{}" placeholder.
template <class Wrapper, class Item>
std::expected<std::vector<Item>, std::string> read_list(Answer answer, std::vector<Item> Wrapper::*list,
                                                        std::string_view failure) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto value = json::read<json::Any>(answer->body);
  if (!value) return std::unexpected(std::string(cloud::kDecodeError));

  std::expected<std::vector<Item>, std::string> items;
  if (value->is_array()) {
    items = json::read<std::vector<Item>>(answer->body);
  } else if (value->is_object()) {
    auto wrapper = json::read<Wrapper>(answer->body);
    if (wrapper) {
      // Moves the vector out of the decoded wrapper through the member pointer, for example
      // TeamsAnswer::teams.
      items = std::move((*wrapper).*list);
    } else {
      items = std::unexpected(std::move(wrapper.error()));
    }
  } else {
    // JSON that is neither an array nor an object (null, a number, a string) reads as an empty
    // list, not an error.
    items = std::vector<Item>{};
  }
  // Only decoding errors get the `failure` prefix; transport and status errors returned earlier
  // keep their own text. fmt::runtime is needed because the pattern is not a compile-time
  // constant.
  if (!items) return std::unexpected(fmt::format(fmt::runtime(failure), items.error()));
  return items;
}

}  // namespace

std::expected<std::vector<TeamSummary>, std::string> list_teams() {
  return read_list(account_read(kTeamsPath), &TeamsAnswer::teams, "团队列表解析失败: {}");
}

std::expected<json::Any, std::string> create_team(std::string_view name) {
  // The request body is {"name": name}; the service's answer is returned as parsed JSON without
  // being checked.
  return passed_through(account_write(kTeamsPath, json::Any{{"name", name}}));
}

std::expected<TeamDetail, std::string> get_team(std::string_view team_id) {
  auto answer = account_read(team_path(team_id));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto team = json::read<TeamDetail>(answer->body);
  if (!team) return std::unexpected(fmt::format("团队详情解析失败: {}", team.error()));
  return team;
}

std::expected<std::vector<TeamDevice>, std::string> list_team_devices(std::string_view team_id) {
  return read_list(account_read(fmt::format("{}/devices", team_path(team_id))), &TeamDevicesAnswer::devices,
                   "车队设备解析失败: {}");
}

std::expected<json::Any, std::string> get_team_report(std::string_view team_id) {
  return passed_through(account_read(fmt::format("{}/report", team_path(team_id))));
}

std::expected<json::Any, std::string> add_team_member(std::string_view team_id, std::string_view phone,
                                                      std::string_view role) {
  return passed_through(
      account_write(fmt::format("{}/members", team_path(team_id)), json::Any{{"phone", phone}, {"role", role}}));
}

std::expected<void, std::string> remove_team_member(std::string_view team_id, std::string_view account_id) {
  // Both ids are encoded separately, so each one stays a single segment; the body of a 2xx answer
  // is ignored.
  auto answer = account_remove(fmt::format("{}/members/{}", team_path(team_id), cloud::percent_encode(account_id)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<json::Any, std::string> assign_team_device(std::string_view team_id, std::string_view device_id) {
  // The request sends an empty JSON object as its body; the device id travels only in the path.
  return passed_through(account_write(fmt::format("{}/devices/{}", team_path(team_id), cloud::percent_encode(device_id)),
                                      json::Any::object()));
}

std::expected<void, std::string> unassign_team_device(std::string_view team_id, std::string_view device_id) {
  auto answer = account_remove(fmt::format("{}/devices/{}", team_path(team_id), cloud::percent_encode(device_id)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Each command ignores the shell handle and runs the call inline. answer_of turns the call's
// expected value or error into the command's Result.
void add_biz_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  using Inline = const shell::AppHandle&;
  using ui::answer_of;

  bodies.add_inline("biz_list_teams", [](const Args&, Inline) -> Result { return answer_of(list_teams()); });
  bodies.add_inline("biz_create_team",
                    [](const Args& args, Inline) -> Result { return answer_of(create_team(args.text("name"))); });
  bodies.add_inline("biz_get_team",
                    [](const Args& args, Inline) -> Result { return answer_of(get_team(args.text("teamId"))); });
  bodies.add_inline("biz_list_team_devices", [](const Args& args, Inline) -> Result {
    return answer_of(list_team_devices(args.text("teamId")));
  });
  bodies.add_inline("biz_get_team_report",
                    [](const Args& args, Inline) -> Result { return answer_of(get_team_report(args.text("teamId"))); });
  bodies.add_inline("biz_add_team_member", [](const Args& args, Inline) -> Result {
    // The argument texts go straight into the request, so role is not checked against any list
    // here.
    return answer_of(add_team_member(args.text("teamId"), args.text("phone"), args.text("role")));
  });
  bodies.add_inline("biz_remove_team_member", [](const Args& args, Inline) -> Result {
    return answer_of(remove_team_member(args.text("teamId"), args.text("accountId")));
  });
  bodies.add_inline("biz_assign_team_device", [](const Args& args, Inline) -> Result {
    return answer_of(assign_team_device(args.text("teamId"), args.text("deviceId")));
  });
  bodies.add_inline("biz_unassign_team_device", [](const Args& args, Inline) -> Result {
    return answer_of(unassign_team_device(args.text("teamId"), args.text("deviceId")));
  });
}

}  // namespace quillfen::biz
