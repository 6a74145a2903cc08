/*
 * Declares the records that the service's report answers are read into, and the calls that fetch
 * them. Each record has a json_record that lists its JSON keys and marks each one required,
 * defaulted or optional. Members the service may leave out are std::optional, so a missing number
 * stays apart from zero. Every record compares member by member. The getters return either the
 * record or an error text.
 */
#pragma once

// What the product has done for the user, as the service keeps score of it: the learning metrics, the
// month's value ledger, the first checkup's before and after, the monthly report, the health radar and
// the report cards; and the summary of the skills learned for this device.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::ui {
// Declared only by name, since add_report_commands takes it by reference.
class CommandBodies;
}

namespace quillfen::reports {

inline constexpr std::string_view kTarget = "quillfen_client::reports";

// Every metric may be missing; boot seconds come as a before and after pair.
struct FirstCheckupMetrics {
  std::optional<double> boot_seconds_before;
  std::optional<double> boot_seconds_after;
  std::optional<double> space_freed_mb;
  std::optional<std::uint64_t> startup_items_cleaned;
  std::optional<std::uint64_t> repairs_count;

  bool operator==(const FirstCheckupMetrics&) const = default;
};

// All five keys are optional.
constexpr auto json_record(const FirstCheckupMetrics*) {
  using F = FirstCheckupMetrics;
  return json::record<F>("FirstCheckupMetrics", json::optional("boot_seconds_before", &F::boot_seconds_before),
                         json::optional("boot_seconds_after", &F::boot_seconds_after),
                         json::optional("space_freed_mb", &F::space_freed_mb),
                         json::optional("startup_items_cleaned", &F::startup_items_cleaned),
                         json::optional("repairs_count", &F::repairs_count));
}

// has_data is the one key marked required; the rest describe the device and its first checkup when
// present.
struct FirstCheckup {
  bool has_data = false;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<json::Any> checked_at;  // whatever the service sends, handed on unchanged
  std::optional<FirstCheckupMetrics> metrics;

  bool operator==(const FirstCheckup&) const = default;
};

constexpr auto json_record(const FirstCheckup*) {
  using F = FirstCheckup;
  return json::record<F>("FirstCheckup", json::required("has_data", &F::has_data),
                         json::optional("device_id", &F::device_id), json::optional("device_name", &F::device_name),
                         json::optional("checked_at", &F::checked_at), json::optional("metrics", &F::metrics));
}

// One action and how often it ran in the month.
struct MonthlyTopAction {
  std::string action;
  std::uint64_t count = 0;

  bool operator==(const MonthlyTopAction&) const = default;
};

constexpr auto json_record(const MonthlyTopAction*) {
  using M = MonthlyTopAction;
  return json::record<M>("MonthlyTopAction", json::defaulted("action", &M::action), json::defaulted("count", &M::count));
}

// One device's share of the month; only its name and space freed may be absent.
struct MonthlyByDevice {
  std::string device_id;
  std::optional<std::string> device_name;
  std::uint64_t repairs = 0;
  std::optional<double> space_freed_mb;

  bool operator==(const MonthlyByDevice&) const = default;
};

constexpr auto json_record(const MonthlyByDevice*) {
  using M = MonthlyByDevice;
  return json::record<M>("MonthlyByDevice", json::defaulted("device_id", &M::device_id),
                         json::optional("device_name", &M::device_name), json::defaulted("repairs", &M::repairs),
                         json::optional("space_freed_mb", &M::space_freed_mb));
}

// Every total may be absent. The two lists are optional vectors, so a list the service left out
// stays apart from an empty one.
struct MonthlyReport {
  std::string month;
  std::optional<std::uint64_t> devices_count;
  std::optional<std::uint64_t> total_repairs;
  std::optional<std::uint64_t> treatments_count;
  std::optional<double> space_freed_mb;
  std::optional<double> boot_saved_seconds;
  std::optional<std::vector<MonthlyTopAction>> top_actions;
  std::optional<std::vector<MonthlyByDevice>> by_device;
  std::optional<std::uint64_t> threats_blocked;
  // An integer count of cents.
  std::optional<std::uint64_t> money_saved_cents;
  std::optional<std::string> money_saved_basis;

  bool operator==(const MonthlyReport&) const = default;
};

// Only month is defaulted; the other ten keys are optional.
constexpr auto json_record(const MonthlyReport*) {
  using M = MonthlyReport;
  return json::record<M>("MonthlyReport", json::defaulted("month", &M::month),
                         json::optional("devices_count", &M::devices_count),
                         json::optional("total_repairs", &M::total_repairs),
                         json::optional("treatments_count", &M::treatments_count),
                         json::optional("space_freed_mb", &M::space_freed_mb),
                         json::optional("boot_saved_seconds", &M::boot_saved_seconds),
                         json::optional("top_actions", &M::top_actions), json::optional("by_device", &M::by_device),
                         json::optional("threats_blocked", &M::threats_blocked),
                         json::optional("money_saved_cents", &M::money_saved_cents),
                         json::optional("money_saved_basis", &M::money_saved_basis));
}

// tag is required and count defaulted.
struct SymptomTag {
  std::string tag;
  std::uint64_t count = 0;

  bool operator==(const SymptomTag&) const = default;
};

constexpr auto json_record(const SymptomTag*) {
  return json::record<SymptomTag>("SymptomTag", json::required("tag", &SymptomTag::tag),
                                  json::defaulted("count", &SymptomTag::count));
}

// Counts start at zero; the success rate and average resolution time stay empty when the service
// sends none, so a zero is never mistaken for a missing value.
struct VaskMetrics {
  std::uint64_t total_experiences = 0;
  std::optional<double> first_try_success_rate;
  std::optional<double> avg_resolution_seconds;
  std::uint64_t skills_learned = 0;
  std::uint64_t skill_reuse_count = 0;
  // Read as SymptomTag records through their own json_record.
  std::vector<SymptomTag> top_symptom_tags;

  bool operator==(const VaskMetrics&) const = default;
};

// Four keys are defaulted and the two measures optional.
constexpr auto json_record(const VaskMetrics*) {
  using V = VaskMetrics;
  return json::record<V>("VaskMetrics", json::defaulted("total_experiences", &V::total_experiences),
                         json::optional("first_try_success_rate", &V::first_try_success_rate),
                         json::optional("avg_resolution_seconds", &V::avg_resolution_seconds),
                         json::defaulted("skills_learned", &V::skills_learned),
                         json::defaulted("skill_reuse_count", &V::skill_reuse_count),
                         json::defaulted("top_symptom_tags", &V::top_symptom_tags));
}

// month is a plain string; only the hours-saved estimate may be absent.
struct ValueLedger {
  std::string month;
  std::uint64_t handled = 0;
  std::uint64_t fixed = 0;
  std::uint64_t skills_learned = 0;
  std::optional<double> hours_saved_estimate;

  bool operator==(const ValueLedger&) const = default;
};

// Every key but hours_saved_estimate is defaulted.
constexpr auto json_record(const ValueLedger*) {
  using V = ValueLedger;
  return json::record<V>("ValueLedger", json::defaulted("month", &V::month), json::defaulted("handled", &V::handled),
                         json::defaulted("fixed", &V::fixed), json::defaulted("skills_learned", &V::skills_learned),
                         json::optional("hours_saved_estimate", &V::hours_saved_estimate));
}

// confidence is a float and times_used 32-bit, narrower than the 64-bit counts elsewhere.
struct SkillItem {
  std::string skill_key;
  float confidence = 0;
  std::uint32_t times_used = 0;
  std::vector<std::string> symptom_tags;
  std::string status;

  bool operator==(const SkillItem&) const = default;
};

// skill_key is required; the others are defaulted.
constexpr auto json_record(const SkillItem*) {
  using S = SkillItem;
  return json::record<S>("SkillItem", json::required("skill_key", &S::skill_key),
                         json::defaulted("confidence", &S::confidence), json::defaulted("times_used", &S::times_used),
                         json::defaulted("symptom_tags", &S::symptom_tags), json::defaulted("status", &S::status));
}

// learned_count is read on its own and is not tied to the size of skills.
struct SkillsSummary {
  std::uint32_t learned_count = 0;
  std::vector<SkillItem> skills;
  std::optional<std::string> top_improvement;

  bool operator==(const SkillsSummary&) const = default;
};

// top_improvement alone is optional.
constexpr auto json_record(const SkillsSummary*) {
  using S = SkillsSummary;
  return json::record<S>("SkillsSummary", json::defaulted("learned_count", &S::learned_count),
                         json::defaulted("skills", &S::skills), json::optional("top_improvement", &S::top_improvement));
}

// Each asks the service with the account token of this computer's login; a body that does not read is
// refused with the report's own label.
std::expected<VaskMetrics, std::string> get_vask_metrics();
std::expected<ValueLedger, std::string> get_vask_value_ledger();
std::expected<FirstCheckup, std::string> get_wow_first_checkup();
// An absent or empty month asks for the current one; any other is sent as given, percent-encoded.
std::string monthly_report_path(const std::optional<std::string>& month);
// Asks with the path monthly_report_path builds from month.
std::expected<MonthlyReport, std::string> get_wow_monthly_report(const std::optional<std::string>& month);
// The service's JSON as received, whatever its shape.
std::expected<cloud::Json, std::string> get_wow_health_radar();
// Answered as raw JSON, like the health radar.
std::expected<cloud::Json, std::string> get_wow_reports();

// The skills learned for this device, asked with the device token.
std::expected<SkillsSummary, std::string> get_skills_summary();

// Adds seven inline commands named after the getters; only get_wow_monthly_report reads an
// argument, the optional month.
void add_report_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::reports
