#pragma once

// Business teams: the account's teams, one team with its members, the devices assigned to a team and a
// report on them; inviting and removing members, assigning and unassigning devices. Every call asks the
// service afresh with the account token; nothing is kept here.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "team_records.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::biz {

inline constexpr std::string_view kTarget = "quillfen_client::biz";

std::expected<std::vector<TeamSummary>, std::string> list_teams();
std::expected<json::Any, std::string> create_team(std::string_view name);
std::expected<TeamDetail, std::string> get_team(std::string_view team_id);
std::expected<std::vector<TeamDevice>, std::string> list_team_devices(std::string_view team_id);
std::expected<json::Any, std::string> get_team_report(std::string_view team_id);
// `phone` and `role` are sent exactly as given.
std::expected<json::Any, std::string> add_team_member(std::string_view team_id, std::string_view phone,
                                                      std::string_view role);
std::expected<void, std::string> remove_team_member(std::string_view team_id, std::string_view account_id);
std::expected<json::Any, std::string> assign_team_device(std::string_view team_id, std::string_view device_id);
std::expected<void, std::string> unassign_team_device(std::string_view team_id, std::string_view device_id);

void add_biz_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::biz
