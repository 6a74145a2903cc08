#pragma once

// Which Windows edition suits a PC, from its processor, memory, disk and current system: advice before a
// reinstall is ordered. Pure computation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::reinstall::version_match {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::version_match";

struct Recommendation {
  std::string target;  // "Win11", "Win10", "Win10Ltsc" or "KeepCurrent"
  std::string reason;
  bool is_downgrade = false;
};

constexpr auto json_record(const Recommendation*) {
  return json::record<Recommendation>("Recommendation", json::required("target", &Recommendation::target),
                                      json::required("reason", &Recommendation::reason),
                                      json::required("is_downgrade", &Recommendation::is_downgrade));
}

// The processor generation read from its model text: Intel Core 8250U gives 8, 10510U gives 10, 1260P
// gives 1; Ryzen 5600X gives 5. None for other makers and for models without such a number.
std::optional<int> cpu_generation(std::string_view cpu_model);

Recommendation recommend_target_os(std::string_view cpu_model, std::uint64_t ram_mb, std::uint64_t disk_gb,
                                   std::string_view current_os);

// Registers `recommend_target_os`, which answers the recommendation's JSON text as a JSON string.
void add_version_match_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::reinstall::version_match
