#pragma once

// The playbooks the cloud may dispatch to this PC: each runs the client's own checks or repairs and turns
// their results into report steps and a few metrics. A playbook never asks the user anything; dangerous
// tasks were approved in the cloud before they reach this point.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "repair/catalogue.h"

namespace quillfen::playbooks {

// The most characters (not bytes) a step's output keeps.
inline constexpr std::size_t kMaxStepOutputChars = 3800;

struct ReportStep {
  std::string action;
  std::int32_t exit_code = 0;
  std::string output;        // "stdout" in the report
  std::string error_output;  // "stderr" in the report
  std::uint64_t duration_ms = 0;
};

// {"action", "exit_code", "stdout", "stderr", "duration_ms"}
json::Any step_to_json(const ReportStep& step);

struct PlaybookOutcome {
  std::vector<ReportStep> steps;
  json::Any metrics = json::Any::object();
  std::optional<std::string> error;  // only a refused playbook has one
};

// The first `max_chars` characters of UTF-8 `text`; a character is never split.
std::string first_chars(std::string_view text, std::size_t max_chars = kMaxStepOutputChars);

// Runs the playbook named exactly `playbook` on the calling thread. The checkup uses `modules`.
PlaybookOutcome run_playbook(std::string_view playbook, const repair::ModuleTable& modules = repair::module_table());

}  // namespace quillfen::playbooks
