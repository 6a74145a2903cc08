#pragma once

// Experience reports: after a repair was really carried out, the cloud is told what was done and how it
// went. A report is sent once, on a thread of its own; its failure is only logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::experience {

inline constexpr std::string_view kTarget = "quillfen_client::experience";
inline constexpr std::string_view kExperiencePath = "/api/home/experience";

struct ExperienceReport {
  std::string symptom_summary;
  std::vector<std::string> symptom_tags;
  std::string action_taken;  // a path-like key, "repair/m3"
  std::string outcome;       // "success" or "failed" for repairs
  std::optional<std::string> root_cause;
  std::uint8_t safety_level = 1;
  std::optional<json::Any> metric_before;
  std::optional<json::Any> metric_after;
  bool user_confirmed = false;
};

// The symptom tags of a cause; "unknown" alone outside 1 to 10.
std::vector<std::string> symptom_tags(std::uint8_t cause);

// The request body: one object, keys in ascending byte order, absent optional fields left out.
nlohmann::json report_body(const ExperienceReport& report);

// Sends the report with the device token; logs the outcome and returns nothing.
void report_experience(const ExperienceReport& report);

// Moves the report into a new detached thread that sends it, and returns at once.
void start_report(ExperienceReport report);

}  // namespace quillfen::experience
