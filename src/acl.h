#pragma once

// The local access-control policy that repairs ask before they read a user's file for a report, delete
// or move a file, or act on a program; and the audit of its refusals: a warning, a line in
// acl_audit.jsonl and a report to the service.
//
// The policy lives in acl_policy.json, written only when the heartbeat brings a newer version; without a
// usable file the built-in defaults apply. Path patterns are Windows paths: letter case is ignored, "\" and
// "/" are the same separator, "*" spans any run of characters (folders included), and a pattern covers the
// folder it names and everything below it. "{temp}", "{app_data}" (the local and the roaming application
// data folders) and a leading "~" stand for the user's folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_client.h"
#include "json/record.h"
#include "json/value.h"

namespace quillfen::acl {

inline constexpr std::string_view kTarget = "quillfen_client::acl";
inline constexpr std::string_view kPolicyFile = "acl_policy.json";
inline constexpr std::string_view kAuditFile = "acl_audit.jsonl";
inline constexpr std::string_view kViolationsPath = "/api/home/acl/violations";

// The module keys the repairs pass with each check.
inline constexpr std::string_view kModuleStartup = "pc.repair.m1_startup";
inline constexpr std::string_view kModuleDisk = "pc.repair.m3_disk";
inline constexpr std::string_view kModuleMalware = "pc.repair.m4_malware";

// The rule of a write refused because no pattern of the "pc" area allows it.
inline constexpr std::string_view kRuleNotInAllow = "not_in_allow";
// The rule of a write refused while a pattern of the "pc" area names nothing (its text resolves to no
// folder at all, as "." and "x/.." do), followed by that pattern as written.
inline constexpr std::string_view kRuleEmptyPrefix = "empty_rule:";
// The only area of `allow_write_paths` the checks consult.
inline constexpr std::string_view kWriteArea = "pc";

std::vector<std::string> default_deny_read_paths();
std::map<std::string, std::vector<std::string>> default_allow_write_paths();

struct AclPolicy {
  std::uint32_t version = 1;
  std::vector<std::string> deny_read_paths = default_deny_read_paths();
  std::map<std::string, std::vector<std::string>> allow_write_paths = default_allow_write_paths();
  std::vector<std::string> deny_process_names;
  bool audit = true;

  bool operator==(const AclPolicy&) const = default;
};

constexpr auto json_record(const AclPolicy*) {
  return json::record<AclPolicy>("AclPolicy", json::defaulted("version", &AclPolicy::version),
                                 json::defaulted("deny_read_paths", &AclPolicy::deny_read_paths),
                                 json::defaulted("allow_write_paths", &AclPolicy::allow_write_paths),
                                 json::defaulted("deny_process_names", &AclPolicy::deny_process_names),
                                 json::defaulted("audit", &AclPolicy::audit));
}

// One refusal, as audited and reported.
struct Violation {
  std::uint32_t policy_version = 0;
  std::string rule;
  std::string action;  // "read", "write" or "process"
  std::string path;    // masked; for a process check the program's name
  std::string module;
};

constexpr auto json_record(const Violation*) {
  return json::record<Violation>("Violation", json::required("policy_version", &Violation::policy_version),
                                 json::required("rule", &Violation::rule), json::required("action", &Violation::action),
                                 json::required("path", &Violation::path), json::required("module", &Violation::module));
}

// A policy from JSON: an object by field names (unknown names ignored, a name given twice refused) or an
// array of the fields in declared order; a missing field takes its default.
std::expected<AclPolicy, std::string> decode_acl_policy(const json::Value& value);

// The data folder's acl_policy.json; none when the data folder is unknown.
std::optional<std::filesystem::path> acl_policy_path();
// The stored policy; none when the data folder is unknown or the file is missing, unreadable or invalid.
std::optional<AclPolicy> load_acl_policy();
// The stored policy, or the built-in defaults. Read afresh at every call.
AclPolicy current_acl_policy();

// Whether `pattern` covers `path`: the whole path, or something below it. A pattern that names nothing
// covers nothing; one that names the root covers every path below it.
bool acl_match_rule(std::string_view pattern, std::string_view path);
// The first of `patterns` that covers `path`.
std::optional<std::string> acl_first_match(const std::vector<std::string>& patterns, std::string_view path);

// The checks; true means allowed. A refusal is audited (acl_audit) before the answer.
bool acl_check_read(std::string_view path, std::string_view module);
// Used before every delete or move.
bool acl_check_write(std::string_view path, std::string_view module);
bool acl_check_process(std::string_view name, std::string_view module);

// The heartbeat hands over its answer's `acl` member, whatever its value. A policy newer than the stored
// one (or any policy, when none is stored) replaces acl_policy.json; anything that does not decode is
// logged and leaves the stored policy in force. Never fails.
void apply_heartbeat_acl(const json::Value& section);
void apply_heartbeat_acl(const cloud::Json& section);

// The path with the folder name after each "home" or "Users" replaced by "***", and "/" throughout.
std::string mask_user_path(std::string_view path);

// Records one refusal: a warning always; when `audit` is set, a line in acl_audit.jsonl and a report to the
// service on a thread of its own. Never fails and never waits for the report.
void acl_audit(std::uint32_t version, bool audit, std::string_view rule, std::string_view action,
               std::string_view path, std::string_view module);

// The audit line without its line feed: {"at":…,"event":{…}} with keys in ascending order.
std::string audit_line(std::int64_t at, const Violation& violation);
// The report body {"events":[violation]}, keys in ascending order.
cloud::Json violation_report_body(const Violation& violation);

// Sends one violation report with the device token; the outcome is only logged.
void upload_acl_violations(const Violation& violation);

// How reports are started: by default each on a detached thread of its own. A test puts its own starter
// in place to hold reports back or run them where it can wait for them; answers the one it replaced.
using ReportStarter = std::function<void(std::function<void()> report)>;
ReportStarter replace_report_starter(ReportStarter starter);

}  // namespace quillfen::acl
