#pragma once

// The treatment engine: one entry, `treat`, through which every root cause is repaired. It refuses to act
// without the user's consent, runs the cause's treatment as a dry run or for real (one code path, one
// flag), and after a real run of most causes has the experience report sent.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experience.h"
#include "json/record.h"
#include "repair/catalogue.h"

namespace quillfen::repair {

inline constexpr std::string_view kConsentRequired = "需要用户明确同意才能执行治疗";
inline constexpr std::string_view kDryRunDone = "试装预览完成";
inline constexpr std::string_view kTreatmentDone = "治疗完成";
inline constexpr std::string_view kNotSupported = "暂不支持治疗";
inline constexpr std::string_view kTreatmentNotInBuild = "本版本尚未包含此项治疗";
// The opening of every line that announces a change in a dry run.
inline constexpr std::string_view kDryRunMark = "试装：";

struct TreatmentResult {
  bool success = false;  // false only for the consent refusal
  std::uint8_t cause_id = 0;
  std::string message;
  std::vector<std::string> actions_taken;
  bool rollback_available = false;
  std::optional<json::Any> metric_before;
  std::optional<json::Any> metric_after;
};

constexpr auto json_record(const TreatmentResult*) {
  using R = TreatmentResult;
  return json::record<R>("TreatmentResult", json::required("success", &R::success),
                         json::required("cause_id", &R::cause_id), json::required("message", &R::message),
                         json::required("actions_taken", &R::actions_taken),
                         json::required("rollback_available", &R::rollback_available),
                         json::optional("metric_before", &R::metric_before),
                         json::optional("metric_after", &R::metric_after));
}

// The JSON object of a result; an absent metric is left out.
json::Any treatment_result_to_json(const TreatmentResult& result);

// A real treatment's outcome as the experience report says it.
std::string_view experience_outcome(const TreatmentResult& result, ChangeOutcome change);

// What a treatment needs besides its arguments; tests put their own modules and report sender in place.
struct TreatmentParts {
  std::reference_wrapper<const ModuleTable> modules = std::cref(module_table());
  std::function<void(experience::ExperienceReport)> start_report = experience::start_report;
};

// The dispatch to the cause's treatment and the common result. `change` receives what the module said it
// did (nothing to do when no module ran).
TreatmentResult execute_repair_module(std::uint8_t cause, bool dry_run, const ModuleTable& modules,
                                      ChangeOutcome* change = nullptr);

// Never fails: every problem becomes a line of `actions_taken`.
TreatmentResult treat(std::uint8_t cause, bool consent, bool dry_run, const TreatmentParts& parts = {});

// The treatment of the cause whose module key is `key` (compared exactly), with consent.
std::expected<TreatmentResult, std::string> local_treatment_by_module(std::string_view key, bool dry_run,
                                                                      const TreatmentParts& parts = {});

}  // namespace quillfen::repair
