/*
 * Runs PowerShell scripts as child processes through the platform host and reads the JSON they
 * print. Every entry point passes the same fixed switches plus the script as one argument and goes
 * through run_script. run_script applies the time limit, rejects failed, truncated or non-UTF-8
 * output, strips a leading byte-order mark and trims whitespace. The optional-returning wrappers
 * drop the reason for a failure, while run_powershell_script keeps it. The JSON readers fall back
 * to empty or none instead of throwing.
 */
#include "platform/powershell.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/platform.h"
#include "text.h"

namespace quillfen::platform {

namespace {

// PowerShell may open its output with a UTF-8 byte-order mark; left in place, no JSON answer would parse.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A fixed ASCII whitespace set that does not depend on the C locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A run error maps to NoAnswer only when the host stopped the child at the time limit; any other
// run error means PowerShell never started. A child that did run is also NoAnswer when it exits
// nonzero, its output was cut short, or the output is not valid UTF-8 once the mark is dropped.
std::expected<std::string, ScriptFailure> run_script(std::string script_argument,
                                                     std::vector<std::pair<std::string, std::string>> environment = {}) {
  std::vector<std::string> arguments = powershell_arguments(script_argument);
  const auto outcome = host().run(RunRequest{.program = std::string(kPowerShellProgram),
                                             .arguments = std::move(arguments),
                                             .extra_environment = std::move(environment),
                                             .time_limit = kScriptTimeLimit});
  if (!outcome) {
    return std::unexpected(outcome.error().stopped_at_limit ? ScriptFailure::NoAnswer : ScriptFailure::NotStarted);
  }
  if (outcome->exit_code != 0 || outcome->output_truncated) return std::unexpected(ScriptFailure::NoAnswer);
  std::string_view output = outcome->standard_output;
  // The mark is removed before the UTF-8 check and the trim, so it is stripped only when it is the
  // very first bytes of the output.
  if (output.starts_with(kByteOrderMark)) output.remove_prefix(kByteOrderMark.size());
  if (!text::is_utf8(output)) return std::unexpected(ScriptFailure::NoAnswer);
  return std::string(trimmed(output));
}

std::optional<std::string> run_script_argument(std::string script_argument,
                                               std::vector<std::pair<std::string, std::string>> environment = {}) {
  auto output = run_script(std::move(script_argument), std::move(environment));
  if (!output) return std::nullopt;
  return std::move(*output);
}

const nlohmann::json* field(const nlohmann::json& item, std::string_view key) {
  // Arrays, strings and null yield no field instead of being searched.
  if (!item.is_object()) return nullptr;
  const auto found = item.find(key);
  return found == item.end() ? nullptr : &*found;
}

}  // namespace

std::vector<std::string> powershell_arguments(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

std::optional<std::string> run_powershell(std::string_view script) { return run_script_argument(std::string(script)); }

std::expected<std::string, ScriptFailure> run_powershell_script(std::string_view script) {
  return run_script(std::string(script));
}

std::optional<std::string> run_powershell_with_values(
    std::string_view script, std::vector<std::pair<std::string, std::string>> values) {
  return run_script_argument(std::string(script), std::move(values));
}

std::optional<std::string> run_powershell_utf8(std::string_view script) {
  auto output = run_script_argument(fmt::format("{}{}", kConsoleUtf8Prefix, script));
  // The output is already trimmed, so an answer of only whitespace also becomes none here.
  if (output && output->empty()) return std::nullopt;
  return output;
}

std::vector<nlohmann::json> ps_json_items(std::string_view text) {
  // Passing false turns off exceptions: malformed text comes back as a discarded value, which
  // gives an empty list, just as a printed null does.
  auto value = nlohmann::json::parse(trimmed(text), nullptr, false);
  if (value.is_discarded() || value.is_null()) return {};
  if (value.is_array()) return value.get<std::vector<nlohmann::json>>();
  return {std::move(value)};
}

std::optional<std::uint64_t> json_field_u64(const nlohmann::json& item, std::string_view key) {
  const auto* value = field(item, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    const std::string_view text = trimmed(value->get_ref<const std::string&>());
    std::uint64_t number = 0;
    // The whole trimmed text must be consumed: " 42 " gives 42, while "42kb", "-1" or an empty
    // string give none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return number;
  }
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Signed integers are clamped at zero, so -5 gives 0 instead of wrapping.
  if (value->is_number_integer()) return std::max<std::int64_t>(value->get<std::int64_t>(), 0);
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // NaN and every value at or below zero give 0; values in range are truncated toward zero, so
    // 3.9 gives 3.
    if (std::isnan(number) || number <= 0) return 0;
    // 2^64 as a double: anything at or above it is clamped.
    if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::string json_field_str(const nlohmann::json& item, std::string_view key) {
  const auto* value = field(item, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trimmed(value->get_ref<const std::string&>()));
}

}  // namespace quillfen::platform
