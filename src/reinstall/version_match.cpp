#include "reinstall/version_match.h"

#include <vector>

#include "ui/command_bodies.h"

namespace quillfen::reinstall::version_match {

namespace {

constexpr std::uint64_t kWin11MinRamMb = 4096;
constexpr std::uint64_t kWin11MinDiskGb = 64;
constexpr std::uint64_t kWin10MinRamMb = 2048;
constexpr std::uint64_t kWin10MinDiskGb = 32;
// Windows 11 wants a generation above these: Intel from the 8th on, Ryzen from the 2000 series on.
constexpr int kIntelGenerationFloor = 7;
constexpr int kOtherGenerationFloor = 1;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<std::string_view> split(std::string_view text, bool (*is_separator)(char)) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) tokens.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return tokens;
}

std::size_t leading_digits(std::string_view token) {
  std::size_t count = 0;
  while (count < token.size() && is_ascii_digit(token[count])) ++count;
  return count;
}

int digit(char c) { return c - '0'; }

}  // namespace

std::optional<int> cpu_generation(std::string_view cpu_model) {
  const std::string model = ascii_lower(cpu_model);
  if (contains(model, "intel")) {
    for (auto token : split(model, [](char c) { return !is_ascii_alnum(c); })) {
      // Passes over "intel", "i5"/"i7" and the Celeron and Pentium "n" models.
      if (token.size() > 1 && (token.front() == 'i' || token.front() == 'n')) continue;
      const std::size_t digits = leading_digits(token);
      if (digits == 4) return digit(token[0]);
      if (digits >= 5) return digit(token[0]) * 10 + digit(token[1]);
    }
    return std::nullopt;
  }
  if (contains(model, "ryzen")) {
    for (auto token : split(model, is_blank)) {
      if (leading_digits(token) == 4) return digit(token[0]);
    }
  }
  return std::nullopt;
}

Recommendation recommend_target_os(std::string_view cpu_model, std::uint64_t ram_mb, std::uint64_t disk_gb,
                                   std::string_view current_os) {
  const std::string os = ascii_lower(current_os);
  const bool on_win11 = contains(os, "win11") || contains(os, "windows 11");
  const bool on_win10 = contains(os, "win10") || contains(os, "windows 10");
  const auto generation = cpu_generation(cpu_model);
  const int floor = contains(ascii_lower(cpu_model), "intel") ? kIntelGenerationFloor : kOtherGenerationFloor;
  const bool win11_capable = ram_mb >= kWin11MinRamMb && generation && *generation > floor;

  if (win11_capable && disk_gb >= kWin11MinDiskGb) {
    if (on_win11) return {"KeepCurrent", "硬件满足 Windows 11 要求，保持现版本焕新即可", false};
    return {"Win11", "硬件满足 Windows 11 要求，可装 Windows 11", false};
  }
  if (ram_mb >= kWin10MinRamMb && disk_gb >= kWin10MinDiskGb) {
    if (on_win11) return {"Win10", "硬件跑 Windows 11 吃力，降到 Windows 10 更流畅（降级焕新）", true};
    return {"Win10Ltsc", "老机器建议 Windows 10 LTSC（精简轻量，跑得动）", on_win10};
  }
  return {"Win10Ltsc", "硬件较老，仅建议最轻的 Windows 10 LTSC；如仍卡顿考虑升级硬件", true};
}

void add_version_match_commands(ui::CommandBodies& bodies) {
  bodies.add_inline("recommend_target_os", [](const ui::Args& args, const shell::AppHandle&) -> ui::Result {
    const auto recommendation =
        recommend_target_os(args.text("cpuModel"), args.u64("ramMb"), args.u64("diskGb"), args.text("currentOs"));
    return ui::Json(json::compact(json::write(recommendation)));
  });
}

}  // namespace quillfen::reinstall::version_match
