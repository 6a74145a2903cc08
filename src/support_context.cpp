// The summary of this computer that travels with every chat message to the support assistant.
#include <ctime>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <utf8proc.h>

#include "guardian/guardian_state.h"
#include "health_snapshot.h"
#include "platform/platform.h"
#include "support.h"
#include "text.h"

namespace quillfen::support {

namespace {

// Shown in place of a time whenever an instant cannot be turned into local time, both here and by
// format_local_time.
constexpr std::string_view kUnknownTime = "未知时间";
// Used as the system name when the host has no version hook, or the hook gives nothing or an empty
// string.
constexpr std::string_view kUnknownSystem = "windows";
constexpr std::string_view kItemSeparator = "；";

// Checkup module keys and their display names; module_name searches them in order, and a key not
// listed here is shown as it stands.
constexpr std::pair<std::string_view, std::string_view> kModuleNames[] = {
    {"m1_startup", "开机自启"},   {"m2_process", "后台进程"}, {"m3_disk", "C 盘爆红"},
    {"m4_malware", "流氓软件"},   {"m5_upgrade", "硬件带不动系统"}, {"m6_thermal", "散热老化"},
    {"m7_driver", "驱动/系统小故障"}, {"m8_network", "网络问题"}, {"m9_peripheral", "外设问题"},
    {"m10_browser", "浏览器劫持"},
};

std::string_view module_name(std::string_view module) {
  for (const auto& [key, name] : kModuleNames) {
    if (key == module) return name;
  }
  return module;
}

// Any severity other than the three named ones, including an empty one, is shown as 低.
std::string_view severity_word(std::string_view severity) {
  if (severity == "critical") return "严重";
  if (severity == "high") return "高";
  if (severity == "medium") return "中";
  return "低";
}

// A value above the int64 maximum would turn negative on the cast, so it is shown as the unknown
// time instead.
std::string local_time_of(std::uint64_t unix_seconds) {
  if (unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::string(kUnknownTime);
  }
  return format_local_time(static_cast<std::int64_t>(unix_seconds));
}

// Puts the separator only between items: an empty list gives "", one item gives that item alone.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += kItemSeparator;
    out += item;
  }
  return out;
}

// Gives none when there is no cache or it lists no modules, so build_local_context moves on. Each
// detected module is an abnormal item, and the rest count as normal. For example, 10 modules with
// 2 detected give "8 项正常，2 项异常：a；b". Each item's own summary is cut to 40 characters before
// joining, and the whole text is cut to 700.
std::optional<std::string> checkup_summary() {
  const auto cache = health_snapshot::load_checkup_cache();
  if (!cache || cache->modules.empty()) return std::nullopt;
  std::vector<std::string> abnormal;
  for (const auto& state : cache->modules) {
    if (!state.detected) continue;
    abnormal.push_back(fmt::format("{}（{}）：{}", module_name(state.module), severity_word(state.severity),
                                   truncate_chars(state.summary, kCheckupItemLimit)));
  }
  std::string text = fmt::format("本机体检（{}）：{} 项正常", local_time_of(cache->at),
                                 cache->modules.size() - abnormal.size());
  if (abnormal.empty()) {
    text += "，未发现异常";
  } else {
    text += fmt::format("，{} 项异常：{}", abnormal.size(), join(abnormal));
  }
  return truncate_chars(text, kSummaryLimit);
}

std::optional<std::string> maintenance_summary() {
  const auto state = guardian::load_guardian_state();
  // Both a maintenance time and at least one summary line are needed; otherwise the live sample is
  // used.
  if (state.last_maintenance_at == 0 || state.last_summary.empty()) return std::nullopt;
  return truncate_chars(
      fmt::format("本机最近维护（{}）：{}", local_time_of(state.last_maintenance_at), join(state.last_summary)),
      kSummaryLimit);
}

// Whole gibibytes, rounded down by dropping the low 30 bits, so 3.9 GiB reads as 3.
constexpr std::uint64_t gibibytes(std::uint64_t bytes) { return bytes >> 30; }

// used × 100 / total in whole numbers; 0 when there is no total.
constexpr std::uint64_t percent_used(std::uint64_t used, std::uint64_t total) {
  return total == 0 ? 0 : used * 100 / total;
}

// NaN fails the comparison, so it gives 0 like none, zero or a negative value. A load at or above
// the uint32 maximum is clamped before the cast. Any other load drops its fraction: 37.8 gives 37.
std::uint32_t whole_percent(std::optional<double> load) {
  if (!load || !(*load > 0)) return 0;  // none, negative or not a number
  if (*load >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(*load);
}

// Each host hook may be absent. The fallbacks are the default system name, a zeroed snapshot
// (0/0GB, 0%), 0% CPU and no disk part. The CPU hook blocks for the 200 ms sample.
std::string live_summary() {
  const auto& host = platform::host();
  std::string version(kUnknownSystem);
  if (host.os_long_version) {
    if (auto reported = host.os_long_version(); reported && !reported->empty()) version = std::move(*reported);
  }
  const platform::SystemSnapshot snapshot = host.system_snapshot ? host.system_snapshot() : platform::SystemSnapshot{};
  const std::uint32_t cpu = whole_percent(host.cpu_load ? host.cpu_load(kCpuSampleInterval) : std::nullopt);

  const std::uint64_t total_memory = snapshot.total_memory_bytes;
  const std::uint64_t used_memory =
      total_memory > snapshot.available_memory_bytes ? total_memory - snapshot.available_memory_bytes : 0;
  // The memory percentage is worked from these whole-GiB figures, so 7 of 15 GiB reads as 46%.
  const std::uint64_t used_gib = gibibytes(used_memory);
  const std::uint64_t total_gib = gibibytes(total_memory);

  std::string drive;
  const auto disks = host.disk_volumes ? host.disk_volumes() : std::vector<platform::DiskVolume>{};
  for (const auto& disk : disks) {
    // Only the first volume whose mount point contains "C:" or is exactly "/" is reported; when
    // none matches, the summary ends after the memory figures.
    if (disk.mount_point.find("C:") == std::string::npos && disk.mount_point != "/") continue;
    const std::uint64_t total = gibibytes(disk.total_bytes);
    const std::uint64_t available = gibibytes(disk.available_bytes);
    // Also in whole GiB: 476 total with 120 available gives 356 × 100 / 476 = 74%.
    drive = fmt::format("{}，磁盘已用 {}%", disk.mount_point, percent_used(total > available ? total - available : 0, total));
    break;
  }

  return truncate_chars(fmt::format("本机系统：{}；CPU 占用 {}%；内存 {}/{}GB（{}%）{}", version, cpu, used_gib, total_gib,
                                    percent_used(used_gib, total_gib), drive),
                        kSummaryLimit);
}

// The byte length of the first `count` code points of `text` (all of it when it has fewer). A byte that
// does not start a UTF-8 sequence counts as one character.
std::size_t prefix_bytes(std::string_view text, std::size_t count, std::size_t* characters = nullptr) {
  std::size_t at = 0;
  std::size_t taken = 0;
  while (at < text.size() && taken < count) {
    utf8proc_int32_t code = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    // utf8proc_iterate gives the sequence's length, or a non-positive value for an invalid
    // sequence; stepping one byte then still moves forward and counts that byte as one character.
    at += used > 0 ? static_cast<std::size_t>(used) : 1;
    ++taken;
  }
  if (characters != nullptr) *characters = taken;
  return at;
}

}  // namespace


std::string truncate_chars(std::string_view text, std::size_t limit) {
  // Gives an empty string for a zero limit instead of reaching limit − 1 below.
  if (limit == 0) return {};
  // Longer than the limit exactly when more than `limit` characters can be taken.
  std::size_t characters = 0;
  // Counting at most limit + 1 characters tells whether the text is too long without walking all
  // of it. "abcdef" with limit 5 takes 6, so it is cut.
  if (prefix_bytes(text, limit + 1, &characters); characters <= limit) return std::string(text);
  // The ellipsis is one character, so the result has exactly `limit` characters: "abcdef" with
  // limit 5 becomes "abcd…".
  return fmt::format("{}…", text.substr(0, prefix_bytes(text, limit - 1)));
}

std::string format_local_time(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<std::time_t>::min() || unix_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::string(kUnknownTime);
  }
  // fmt::localtime throws when the system cannot give a local time, and that case becomes the
  // unknown time.
  try {
    return fmt::format("{:%m-%d %H:%M}", fmt::localtime(static_cast<std::time_t>(unix_seconds)));
  } catch (const std::exception&) {
    return std::string(kUnknownTime);
  }
}

std::string build_local_context() {
  // Tried in this order; only the last does the live sample, so the 200 ms wait comes only when
  // neither the checkup nor the maintenance record gives text.
  if (auto checkup = checkup_summary()) return std::move(*checkup);
  if (auto maintenance = maintenance_summary()) return std::move(*maintenance);
  return live_summary();
}

std::optional<std::string> join_context(const std::optional<std::string>& page_context,
                                        const std::optional<std::string>& local_summary) {
  // A missing page context and one that is only whitespace are treated alike.
  const std::string_view page = page_context ? text::trim(*page_context) : std::string_view();
  const bool has_summary = local_summary && !local_summary->empty();
  // The cut applies to the joined text, so a long page context can crowd out the summary. A
  // 1,000-character page plus "｜" plus 700 summary characters gives 1,701, which becomes its first
  // 1,199 characters and "…".
  if (!page.empty() && has_summary) return truncate_chars(fmt::format("{}｜{}", page, *local_summary), kJoinedContextLimit);
  // Without a summary the page's own context still goes.
  if (!page.empty()) return truncate_chars(page, kJoinedContextLimit);
  if (has_summary) return truncate_chars(*local_summary, kJoinedContextLimit);
  return std::nullopt;
}

}  // namespace quillfen::support
