/*
 * Turns a cause number into a run of that cause's treatment and a common result. treat checks
 * consent, hands off to execute_repair_module, which looks up the cause's module, runs it with
 * every exception caught and packs its lines into a TreatmentResult, and then, after a real run,
 * sends an experience report for the causes that report one. local_treatment_by_module finds the
 * cause by module key and treats it with consent given.
 */
#include "repair/treatment.h"

#include <exception>

#include <fmt/format.h>

namespace quillfen::repair {

namespace {

// Causes 1 to kCauseCount report, except 5 and 6; 0 or a number past the count never does.
bool reports_experience(std::uint8_t cause) { return cause >= 1 && cause <= kCauseCount && cause != 5 && cause != 6; }

// Any throw, standard or not, becomes one error line with AllFailed, so a module's failure never
// leaves this function.
TreatmentOutput run_treatment(const RepairModule& module, bool dry_run) {
  try {
    return module.treat(dry_run);
  } catch (const std::exception& error) {
    return TreatmentOutput{.lines = {fmt::format("治疗出错：{}", error.what())}, .outcome = ChangeOutcome::AllFailed};
  } catch (...) {
    return TreatmentOutput{.lines = {"治疗出错"}, .outcome = ChangeOutcome::AllFailed};
  }
}

}  // namespace

json::Any treatment_result_to_json(const TreatmentResult& result) {
  auto object = json::write(result);
  // Erasing the absent metrics leaves their keys out of the object.
  if (!result.metric_before) object.erase("metric_before");
  if (!result.metric_after) object.erase("metric_after");
  return object;
}

std::string_view experience_outcome(const TreatmentResult& result, ChangeOutcome change) {
  // Failed for the consent refusal, or when the module said every change failed.
  return result.success && change != ChangeOutcome::AllFailed ? "success" : "failed";
}

TreatmentResult execute_repair_module(std::uint8_t cause, bool dry_run, const ModuleTable& modules,
                                      ChangeOutcome* change) {
  TreatmentOutput output;
  // The known-cause check comes first so modules[cause - 1] is reached only for a known cause;
  // cause 9 reads modules[8].
  if (!find_cause(cause)) {
    output.lines = {std::string(kNotSupported)};
  } else if (const RepairModule& module = modules[cause - 1]; module.treat) {
    output = run_treatment(module, dry_run);
  } else {
    output.lines = {std::string(kTreatmentNotInBuild)};
  }
  if (change) *change = output.outcome;
  // success is true whenever this point is reached, even for an unknown cause; a dry run drops
  // both metrics.
  return TreatmentResult{.success = true,
                         .cause_id = cause,
                         .message = std::string(dry_run ? kDryRunDone : kTreatmentDone),
                         .actions_taken = std::move(output.lines),
                         .rollback_available = true,
                         .metric_before = dry_run ? std::nullopt : std::move(output.metric_before),
                         .metric_after = dry_run ? std::nullopt : std::move(output.metric_after)};
}

TreatmentResult treat(std::uint8_t cause, bool consent, bool dry_run, const TreatmentParts& parts) {
  if (!consent) {
    return TreatmentResult{.success = false,
                           .cause_id = cause,
                           .message = std::string(kConsentRequired),
                           .actions_taken = {},
                           .rollback_available = false,
                           .metric_before = std::nullopt,
                           .metric_after = std::nullopt};
  }
  ChangeOutcome change = ChangeOutcome::NothingToDo;
  TreatmentResult result = execute_repair_module(cause, dry_run, parts.modules.get(), &change);
  // A cause whose treatment this build does not have did nothing worth telling.
  const bool ran = find_cause(cause) && parts.modules.get()[cause - 1].treat;
  // Reports only after a real run of a module that exists, for a cause that reports, when a sender
  // is set.
  if (!dry_run && ran && reports_experience(cause) && parts.start_report) {
    // Cause 9 is reported as repair/m9; user_confirmed is true since consent was checked above.
    parts.start_report(experience::ExperienceReport{.symptom_summary = std::string(cause_name(cause)),
                                                    .symptom_tags = experience::symptom_tags(cause),
                                                    .action_taken = fmt::format("repair/m{}", cause),
                                                    .outcome = std::string(experience_outcome(result, change)),
                                                    .root_cause = std::nullopt,
                                                    .safety_level = 1,
                                                    .metric_before = result.metric_before,
                                                    .metric_after = result.metric_after,
                                                    .user_confirmed = true});
  }
  return result;
}

std::expected<TreatmentResult, std::string> local_treatment_by_module(std::string_view key, bool dry_run,
                                                                      const TreatmentParts& parts) {
  const auto cause = cause_of_module_key(key);
  if (!cause) return std::unexpected(fmt::format("未知的根因模块：{}（只支持 10 根因白名单）", key));
  // A known key always runs with consent set.
  return treat(*cause, true, dry_run, parts);
}

}  // namespace quillfen::repair
