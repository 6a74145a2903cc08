/*
 * Decides whether a module may read or write a path or start a process, by checking the policy
 * stored in the data folder against path patterns and process names. Each check reloads the policy
 * file and falls back to a default-constructed AclPolicy when it is missing or unreadable. Paths
 * and patterns are both put into one lower-case, slash-separated, resolved form and compared with
 * a glob whose "*" crosses "/"; placeholders and "~" are filled from the host's known folders
 * first. A refusal is always logged with the user's name masked, and when the policy asks for
 * auditing it is also appended to an audit file and reported to the cloud through a replaceable
 * starter. A heartbeat section replaces the stored policy only when its version is higher.
 */
#include "acl.h"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "device_auth.h"
#include "log.h"
#include "platform/platform.h"
#include "self_service.h"
#include "state_file.h"
#include "text.h"

namespace quillfen::acl {

namespace {

constexpr std::string_view kTempPlaceholder = "{temp}";
constexpr std::string_view kAppDataPlaceholder = "{app_data}";
constexpr std::string_view kMask = "***";

// ---- text ----

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text is not replaced again: "{temp}" turned into "/t/{temp}" is done once, not forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_drive(std::string_view segment) {
  return segment.size() == 2 && segment[1] == ':' &&
         ((segment[0] >= 'a' && segment[0] <= 'z') || (segment[0] >= 'A' && segment[0] <= 'Z'));
}

// Lower case, "/" for "\", no trailing "/", and the path resolved as text: empty and "." segments dropped,
// ".." taking away the segment before it. A ".." never climbs above the root ("/", a drive, or the server
// and share of "//server/share"), so no path can name a place outside a folder while its text seems inside.
std::string normalise(std::string_view text) {
  // Lowered first, so every match below ignores case.
  std::string path = text::lower(text);
  std::ranges::replace(path, '\\', '/');

  std::string root;
  std::size_t rooted_segments = 0;  // segments below the root that ".." may not take away
  std::string_view rest = path;
  // Example: "//srv/share/../x" keeps "srv" and "share" as its two rooted segments, so the ".." is
  // dropped and the result is "//srv/share/x".
  if (rest.starts_with("//")) {
    root = "//";
    rooted_segments = 2;
    rest.remove_prefix(2);
  } else if (rest.starts_with('/')) {
    root = "/";
    rest.remove_prefix(1);
  }

  std::vector<std::string_view> segments;
  bool anchored = !root.empty();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    // A drive counts only as the first kept segment of a path with no leading slash:
    // "c:/users/bob/../../../x" resolves to "c:/x", the third ".." being dropped because it would
    // climb past "c:".
    if (segments.empty() && root.empty() && is_drive(segment)) {
      anchored = true;
      rooted_segments = 1;
    }
    if (segment == "..") {
      // A ".." cannot pop an earlier kept "..": "a/../../b" gives "../b".
      if (segments.size() > rooted_segments && segments.back() != "..") {
        segments.pop_back();
      } else if (!anchored) {
        segments.push_back(segment);  // a relative path keeps what it cannot resolve
      }
      continue;
    }
    segments.push_back(segment);
  }

  std::string out = root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// "*" takes any run of characters, "/" included; every other character stands for itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A known folder as text; none when it cannot be had or is not valid text.
std::optional<std::string> folder_text(platform::KnownFolder folder) {
  auto path = platform::host().known_folder(folder);
  if (!path) return std::nullopt;
  std::string text = path->string();
  // An empty or non-UTF-8 folder path is refused, so it never enters a pattern.
  if (text.empty() || !text::is_utf8(text)) return std::nullopt;
  return text;
}

// The pattern with its placeholders put in; a placeholder that cannot be resolved stays as it is and then
// matches no real path.
std::vector<std::string> expand(std::string_view pattern) {
  // Starts with one candidate and is only ever replaced by a non-empty list, so at least one
  // candidate is always returned.
  std::vector<std::string> candidates{std::string(pattern)};
  if (pattern.find(kTempPlaceholder) != std::string_view::npos) {
    // Only one candidate exists at this point, so replacing in front() covers the whole list.
    if (const auto temp = folder_text(platform::KnownFolder::Temp)) replace_all(candidates.front(), kTempPlaceholder, *temp);
  }
  if (pattern.find(kAppDataPlaceholder) != std::string_view::npos) {
    // Each candidate yields one copy per folder that resolves, local before roaming, so there are
    // at most two candidates.
    std::vector<std::string> expanded;
    for (const auto folder : {platform::KnownFolder::LocalAppData, platform::KnownFolder::RoamingAppData}) {
      const auto text = folder_text(folder);
      if (!text) continue;
      for (std::string candidate : candidates) {
        replace_all(candidate, kAppDataPlaceholder, *text);
        expanded.push_back(std::move(candidate));
      }
    }
    if (!expanded.empty()) candidates = std::move(expanded);
  }
  // Runs after the placeholders and only for a candidate that is exactly "~" or starts with "~/";
  // the profile's trailing slashes are trimmed first so "~/a" never gets a doubled slash.
  if (auto profile = folder_text(platform::KnownFolder::Profile)) {
    while (profile->ends_with('/')) profile->pop_back();
    for (auto& candidate : candidates) {
      if (candidate == "~") {
        candidate = *profile;
      } else if (candidate.starts_with("~/")) {
        candidate = *profile + "/" + candidate.substr(2);
      }
    }
  }
  return candidates;
}

// Whether the pattern, once resolved, names no folder at all: its normal form is empty, as the root's is,
// but it has no root, so it would otherwise cover every path below the root.
bool names_nothing(std::string_view candidate) {
  // Examples: "", "." and "a/.." name nothing; "/" does not, because it is rooted.
  return !candidate.starts_with('/') && !candidate.starts_with('\\') && normalise(candidate).empty();
}

// expand never returns an empty list, so this is true only when every expansion names nothing.
bool pattern_names_nothing(std::string_view pattern) { return std::ranges::all_of(expand(pattern), names_nothing); }

// ---- the policy file ----

std::expected<AclPolicy, json::Error> decode(const json::Value& value) {
  return json::read_either_form<AclPolicy>(value);
}

// ---- reports ----

std::mutex& starter_lock() {
  static std::mutex lock;
  return lock;
}

void start_detached(std::function<void()> report) {
  try {
    // Exceptions from the report are caught inside the thread, since one escaping a thread's
    // function calls std::terminate; failing to start the thread surfaces as std::system_error
    // from the std::thread constructor.
    std::thread([report = std::move(report)] {
      try {
        report();
      } catch (const std::exception& error) {
        log::warn(kTarget, "[acl] 拦截事件上报失败: {}（不阻断，本地审计文件仍在）", error.what());
      }
    }).detach();
  } catch (const std::system_error& error) {
    log::warn(kTarget, "[acl] 拦截事件上报失败: {}（不阻断，本地审计文件仍在）", error.what());
  }
}

ReportStarter& report_starter() {
  static ReportStarter starter = start_detached;
  return starter;
}

void start_report(const Violation& violation) {
  // The starter is copied under the lock and called after it is released, so a slow starter never
  // holds the lock and a concurrent replace_report_starter cannot change it mid-call; the
  // violation is captured by value so the report owns its copy.
  ReportStarter starter;
  {
    const std::scoped_lock guard(starter_lock());
    starter = report_starter();
  }
  starter([violation] { upload_acl_violations(violation); });
}

void append_audit_line(const Violation& violation) {
  const auto folder = state_file::data_folder();
  if (!folder) {
    log::debug(kTarget, "[acl] 审计文件未写入: {}", folder.error());
    return;
  }
  // Clamped so a clock before the epoch still writes a non-negative time; a failed write is only
  // logged at debug level and the refusal stands.
  const std::int64_t at = std::max<std::int64_t>(0, platform::host().now_unix());
  if (auto appended = platform::append_line(*folder / kAuditFile, audit_line(at, violation)); !appended) {
    log::debug(kTarget, "[acl] 审计文件未写入: {}", appended.error());
  }
}

// The violation as an object whose keys stand in ascending order.
cloud::Json violation_object(const Violation& violation) {
  return cloud::Json{{"action", violation.action},
                     {"module", violation.module},
                     {"path", violation.path},
                     {"policy_version", violation.policy_version},
                     {"rule", violation.rule}};
}

}  // namespace

std::vector<std::string> default_deny_read_paths() {
  return {"/home/*/.ssh",         "/root/.ssh",          "*/.gnupg",    "C:/Users/*/Documents", "C:/Users/*/Desktop",
          "C:/Users/*/Pictures", "~/Documents", "~/Desktop", "~/Pictures"};
}

std::map<std::string, std::vector<std::string>> default_allow_write_paths() {
  // One write area whose patterns stay placeholders until a check expands them.
  return {{std::string(kWriteArea), {std::string(kTempPlaceholder), std::string(kAppDataPlaceholder)}}};
}

std::expected<AclPolicy, std::string> decode_acl_policy(const json::Value& value) {
  auto policy = decode(value);
  if (!policy) return std::unexpected(policy.error().message);
  return std::move(*policy);
}

std::optional<std::filesystem::path> acl_policy_path() {
  auto folder = state_file::data_folder_path();
  if (!folder) return std::nullopt;
  return *folder / kPolicyFile;
}

std::optional<AclPolicy> load_acl_policy() {
  const auto text = state_file::read(kPolicyFile);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) {
    state_file::warn_unreadable(kPolicyFile, json::describe(value.error(), *text));
    return std::nullopt;
  }
  auto policy = decode(*value);
  if (!policy) {
    state_file::warn_unreadable(kPolicyFile, json::describe(policy.error(), *text));
    return std::nullopt;
  }
  state_file::mark_readable(kPolicyFile);
  return std::move(*policy);
}

// Every check calls this, so a newly written policy file takes effect at the next check.
AclPolicy current_acl_policy() { return load_acl_policy().value_or(AclPolicy{}); }

bool acl_match_rule(std::string_view pattern, std::string_view path) {
  const std::string target = normalise(path);
  for (const auto& candidate : expand(pattern)) {
    if (names_nothing(candidate)) continue;
    const std::string normalised = normalise(candidate);
    if (glob_match(normalised, target) || glob_match(normalised + "/*", target)) return true;
  }
  return false;
}

// Returns the pattern as written, not expanded; that text becomes the audit rule, and list order
// decides which rule is reported.
std::optional<std::string> acl_first_match(const std::vector<std::string>& patterns, std::string_view path) {
  for (const auto& pattern : patterns) {
    if (acl_match_rule(pattern, path)) return pattern;
  }
  return std::nullopt;
}

bool acl_check_read(std::string_view path, std::string_view module) {
  const AclPolicy policy = current_acl_policy();
  if (const auto rule = acl_first_match(policy.deny_read_paths, path)) {
    acl_audit(policy.version, policy.audit, *rule, "read", path, module);
    return false;
  }
  return true;
}

bool acl_check_write(std::string_view path, std::string_view module) {
  const AclPolicy policy = current_acl_policy();
  // The read deny list is checked first, so a path no module may read cannot be written either.
  if (const auto rule = acl_first_match(policy.deny_read_paths, path)) {
    acl_audit(policy.version, policy.audit, *rule, "write", path, module);
    return false;
  }
  // If the policy has no entry for kWriteArea, every write not already denied is refused with this
  // rule.
  std::string rule(kRuleNotInAllow);
  if (const auto area = policy.allow_write_paths.find(std::string(kWriteArea)); area != policy.allow_write_paths.end()) {
    if (acl_first_match(area->second, path)) return true;
    // A pattern that names nothing was likely meant to allow something: the audit says it allowed nothing.
    if (const auto empty = std::ranges::find_if(area->second, pattern_names_nothing); empty != area->second.end()) {
      rule = fmt::format("{}{}", kRuleEmptyPrefix, *empty);
    }
  }
  acl_audit(policy.version, policy.audit, rule, "write", path, module);
  return false;
}

bool acl_check_process(std::string_view name, std::string_view module) {
  const AclPolicy policy = current_acl_policy();
  const std::string lowered = text::lower(name);
  for (const auto& entry : policy.deny_process_names) {
    // Case-insensitive substring test; empty entries are skipped since an empty text is found in
    // every name. The first matching entry in list order is reported.
    if (entry.empty() || lowered.find(text::lower(entry)) == std::string::npos) continue;
    acl_audit(policy.version, policy.audit, fmt::format("deny_process_names:{}", entry), "process", name, module);
    return false;
  }
  return true;
}

void apply_heartbeat_acl(const json::Value& section) {
  auto policy = decode(section);
  if (!policy) {
    log::warn(kTarget, "[acl] 心跳 acl 段解析失败（沿用本地策略）: {}", policy.error().message);
    return;
  }
  const auto stored = load_acl_policy();
  // Only a strictly newer version is written: stored v3 with heartbeat v3 changes nothing, v4
  // replaces it; with no readable stored policy any version is written.
  if (stored && policy->version <= stored->version) return;

  log::info(kTarget, "[acl] 策略热更新: {} → v{}（deny_read={} 条，deny_process={} 条）",
            stored ? fmt::format("Some({})", stored->version) : std::string("None"), policy->version,
            policy->deny_read_paths.size(), policy->deny_process_names.size());
  // Written atomically: a check reading at the same moment sees the old policy or the new one.
  if (auto written = state_file::write(kPolicyFile, json::write_pretty(*policy)); !written) {
    log::warn(kTarget, "[acl] 策略写入失败（本地策略不变）: {}", written.error());
  }
}

void apply_heartbeat_acl(const cloud::Json& section) {
  // Converted and handed to the other overload, so both forms share the decoding and the version
  // check.
  auto value = json::from_document(section);
  if (!value) {
    log::warn(kTarget, "[acl] 心跳 acl 段解析失败（沿用本地策略）: {}", value.error().message);
    return;
  }
  apply_heartbeat_acl(*value);
}

std::string mask_user_path(std::string_view path) {
  std::string text(path);
  std::ranges::replace(text, '\\', '/');
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    segments.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  std::string previous;  // the segment as it stood before masking
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string segment = std::move(segments[i]);
    std::string original = segment;
    const std::string before = text::lower(previous);
    if ((before == "home" || before == "users") && !segment.empty() && segment != kMask) segment = kMask;
    if (i > 0) out.push_back('/');
    out.append(segment);
    previous = std::move(original);
  }
  return out;
}

std::string audit_line(std::int64_t at, const Violation& violation) {
  // One compact line per violation holding the time in seconds and the same object the upload body
  // carries.
  return json::compact(cloud::Json{{"at", at}, {"event", violation_object(violation)}});
}

cloud::Json violation_report_body(const Violation& violation) {
  // The body holds a list, but each report carries exactly one event.
  return cloud::Json{{"events", cloud::Json::array({violation_object(violation)})}};
}

void acl_audit(std::uint32_t version, bool audit, std::string_view rule, std::string_view action,
               std::string_view path, std::string_view module) {
  // The path is masked before it reaches the log, the audit file or the upload.
  const Violation violation{.policy_version = version,
                            .rule = std::string(rule),
                            .action = std::string(action),
                            .path = mask_user_path(path),
                            .module = std::string(module)};
  log::warn(kTarget, "[acl] 拦截 {}: rule={} path={} module={}（已跳过，留痕）", violation.action, violation.rule,
            violation.path, violation.module);
  if (!audit) return;
  // The local line is written before the upload starts, so it exists even when the upload fails.
  append_audit_line(violation);
  start_report(violation);
}

void upload_acl_violations(const Violation& violation) {
  const std::string hardware_id = self_service::current_hardware_id();
  // Failures and non-success statuses are only logged; nothing is retried and the caller is not
  // told.
  const auto answer = device_auth::device_post(hardware_id, kViolationsPath, violation_report_body(violation));
  if (!answer) {
    log::warn(kTarget, "[acl] 拦截事件上报失败: {}（不阻断，本地审计文件仍在）", answer.error());
    return;
  }
  if (!cloud::is_success(answer->status)) {
    log::warn(kTarget, "[acl] 拦截事件上报返回 {}（不阻断，本地审计文件仍在）", cloud::status_text(answer->status));
    return;
  }
  log::info(kTarget, "[acl] 拦截事件已上报云端");
}

ReportStarter replace_report_starter(ReportStarter starter) {
  const std::scoped_lock guard(starter_lock());
  // Swapped under the same lock start_report copies under; an empty starter restores
  // start_detached, and the previous starter is returned so it can be put back.
  return std::exchange(report_starter(), starter ? std::move(starter) : ReportStarter(start_detached));
}

}  // namespace quillfen::acl
