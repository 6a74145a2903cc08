#pragma once

// The ten root causes a PC is checked against, the table that joins each cause to its module's scan and
// treatment, and the checkup that runs every scan once.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::repair {

inline constexpr std::uint8_t kCauseCount = 10;

struct Cause {
  std::uint8_t id = 0;
  std::string_view module_key;
  std::string_view name;
  std::string_view summary;
  std::uint32_t estimated_time_sec = 0;
  bool fixable = false;  // a fixable cause is treated only with the user's consent
};

// The catalogue, in id order 1 to 10.
const std::array<Cause, kCauseCount>& catalogue();
// The cause of `id`; none outside 1 to 10.
const Cause* find_cause(std::uint8_t id);
// "未知" outside the catalogue.
std::string_view cause_name(std::uint8_t id);
// The cause of a module key, compared exactly.
std::optional<std::uint8_t> cause_of_module_key(std::string_view key);
// The module key of a cause; none outside the catalogue.
std::optional<std::string_view> module_key(std::uint8_t id);

// What every scan reports.
struct ModuleScan {
  std::string severity = "low";  // "low", "medium", "high" or "critical"
  bool detected = false;
  std::vector<std::string> findings;
};

// A scan's answer to the dispatcher. Only the start-up scan fills the last two: how many start-up items it
// found, and whether every place it looked in could be read.
struct ScanReport {
  ModuleScan scan;
  std::uint32_t startup_items = 0;
  bool every_source_read = false;
};

// What a treatment did, as its module tells it.
enum class ChangeOutcome {
  Changed,      // at least one change was made
  AllFailed,    // every change it attempted failed
  NothingToDo,  // it found nothing to change (always so for a dry run or advice only)
};

struct TreatmentOutput {
  std::vector<std::string> lines;
  std::optional<json::Any> metric_before;  // only after a real run, only where measured
  std::optional<json::Any> metric_after;
  ChangeOutcome outcome = ChangeOutcome::NothingToDo;
};

// One root-cause module: its scan and its treatment (which takes the dry-run flag). A module this build
// does not have yet has neither.
struct RepairModule {
  std::function<ScanReport()> scan;
  std::function<TreatmentOutput(bool dry_run)> treat;
};

// One row per cause, in id order. A root-cause module lives in its own files under src/repair/ (named by its
// module key, `m3_disk`), gives a function answering its `RepairModule`, and fills its row in
// `module_table()`; its scan turns its own failures into findings, its treatment takes the dry-run flag and
// starts no tool that changes anything while it is set.
using ModuleTable = std::array<RepairModule, kCauseCount>;

// The modules of this build.
const ModuleTable& module_table();

// The finding of a cause whose check this build does not have.
inline constexpr std::string_view kCheckNotInBuild = "本版本尚未包含此项检查";

// Runs the scan of cause `id` and keeps its three common fields. Never fails: a missing module, or a scan
// that throws, gives a result that says so; an id outside 1 to 10 scans nothing.
ModuleScan scan_module(std::uint8_t id, const ModuleTable& modules = module_table());

// One cause of a checkup, as the interface receives it.
struct DiagnosticsResult {
  std::uint8_t id = 0;
  std::string name;
  bool detected = false;
  std::string severity;
  std::string summary;
  std::vector<std::string> evidence;
  bool fixable = false;
  bool requires_user_consent = false;
  std::uint32_t estimated_time_sec = 0;
  std::optional<std::uint32_t> boot_seconds;  // cause 1 only
  std::optional<std::uint32_t> startup_items;
};

constexpr auto json_record(const DiagnosticsResult*) {
  using R = DiagnosticsResult;
  return json::record<R>("DiagnosticsResult", json::required("id", &R::id), json::required("name", &R::name),
                         json::required("detected", &R::detected), json::required("severity", &R::severity),
                         json::required("summary", &R::summary), json::required("evidence", &R::evidence),
                         json::required("fixable", &R::fixable),
                         json::required("requires_user_consent", &R::requires_user_consent),
                         json::required("estimated_time_sec", &R::estimated_time_sec),
                         json::optional("boot_seconds", &R::boot_seconds),
                         json::optional("startup_items", &R::startup_items));
}

// The JSON object of a result; an absent `boot_seconds` or `startup_items` is left out.
json::Any diagnostics_result_to_json(const DiagnosticsResult& result);

// Every scan once, on the calling thread: ten results in id order, whatever the modules answer.
std::vector<DiagnosticsResult> full_checkup(const ModuleTable& modules = module_table());

}  // namespace quillfen::repair
