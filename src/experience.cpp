/*
 * Builds the JSON body of an experience report and posts it with the device token, either on the
 * caller's thread or on a detached thread. report_body shapes the fields, report_experience sends
 * them and logs the result, and start_report runs that on its own thread. No failure reaches the
 * caller: each one is logged and the report is dropped.
 */
#include "experience.h"

#include <exception>
#include <system_error>
#include <thread>

#include "cloud_client.h"
#include "core/hardware.h"
#include "device_auth.h"
#include "log.h"

namespace quillfen::experience {

std::vector<std::string> symptom_tags(std::uint8_t cause) {
  // Causes 1 to 10 each have fixed tags; any other value, 0 included, yields the single tag
  // "unknown".
  switch (cause) {
    case 1: return {"boot.slow", "startup.items_excess"};
    case 2: return {"cpu.high", "process.background_excess"};
    case 3: return {"disk.system_space_low"};
    case 4: return {"software.malicious"};
    case 5: return {"hardware.underpowered", "os.too_heavy"};
    case 6: return {"thermal.overheating"};
    case 7: return {"driver.faulty", "system.unstable"};
    case 8: return {"network.unstable"};
    case 9: return {"peripheral.faulty"};
    case 10: return {"browser.hijacked"};
    default: return {"unknown"};
  }
}

nlohmann::json report_body(const ExperienceReport& report) {
  // A plain (sorted) object: its keys go out in ascending byte order.
  nlohmann::json body = nlohmann::json::object();
  body["symptom_summary"] = report.symptom_summary;
  body["symptom_tags"] = report.symptom_tags;
  body["action_taken"] = report.action_taken;
  body["outcome"] = report.outcome;
  if (report.root_cause) body["root_cause"] = *report.root_cause;
  body["safety_level"] = report.safety_level;
  if (report.metric_before) body["metric_before"] = nlohmann::json(*report.metric_before);
  if (report.metric_after) body["metric_after"] = nlohmann::json(*report.metric_after);
  body["user_confirmed"] = report.user_confirmed;
  return body;
}

void report_experience(const ExperienceReport& report) {
  const auto fingerprint = hardware::fingerprint_or_compute(hardware::load_cached_fingerprint());
  cloud::Json body;
  try {
    // The body is dumped to text and parsed back to carry it from nlohmann::json into cloud::Json;
    // if that throws, nothing is sent.
    body = cloud::Json::parse(report_body(report).dump());
  } catch (const std::exception& error) {
    log::warn(kTarget, "[experience] serialize failed: {}", error.what());
    return;
  }
  const auto answer = device_auth::device_post(fingerprint.id, kExperiencePath, body);
  if (!answer) {
    log::warn(kTarget, "[experience] report failed: {}（不阻断）", answer.error());
    return;
  }
  if (!cloud::is_success(answer->status)) {
    log::warn(kTarget, "[experience] server returned {}（不阻断）", cloud::status_text(answer->status));
    return;
  }
  log::info(kTarget, "[experience] reported, action={} outcome={}", report.action_taken, report.outcome);
}

void start_report(ExperienceReport report) {
  try {
    // The report is moved into the lambda, so the detached thread owns its own copy after the
    // caller returns.
    std::thread([report = std::move(report)] {
      try {
        report_experience(report);
      } catch (const std::exception& error) {
        log::warn(kTarget, "[experience] report failed: {}（不阻断）", error.what());
      }
    }).detach();
  } catch (const std::system_error& error) {
    log::warn(kTarget, "[experience] report failed: {}（不阻断）", error.what());
  }
}

}  // namespace quillfen::experience
