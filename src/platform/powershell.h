#pragma once

// Short PowerShell scripts that print their answer as JSON, run as a child process through the platform's
// runner, and the small readers for what they print. Each call blocks its thread up to the script limit.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillfen::platform {

inline constexpr std::string_view kPowerShellProgram = "powershell";

// The opening every module script starts with, so that what it prints reaches us as UTF-8.
inline constexpr std::string_view kScriptUtf8Prefix = "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; ";
// The opening `run_powershell_utf8` puts before the script it is given.
inline constexpr std::string_view kConsoleUtf8Prefix = "[Console]::OutputEncoding=[Text.Encoding]::UTF8; ";

// The arguments PowerShell is started with for `script`: no profile, no interaction, the script as one
// argument.
std::vector<std::string> powershell_arguments(std::string_view script);

// What the script printed, trimmed; none when PowerShell could not be started (it does not exist on this
// system), ran out of time, ended with a code other than 0, or printed something that is not UTF-8.
std::optional<std::string> run_powershell(std::string_view script);

// Why a script gave no answer: PowerShell could not be started at all (where it does not exist, nothing it
// would report can be known), or it ran and did not answer (time limit, exit code, output not UTF-8).
enum class ScriptFailure { NotStarted, NoAnswer };
// `run_powershell`, telling the two apart.
std::expected<std::string, ScriptFailure> run_powershell_script(std::string_view script);
// The same, with `values` set as environment variables of that child only: the script reads outside text
// from them ($env:NAME), so no value is ever part of the script's text.
std::optional<std::string> run_powershell_with_values(std::string_view script,
                                                      std::vector<std::pair<std::string, std::string>> values);

// The same with the console's output encoding set to UTF-8 before `script`; an empty answer is none too.
std::optional<std::string> run_powershell_utf8(std::string_view script);

// A script's answer as a list: an array gives its items, null or unparsable text nothing, any other value
// itself alone (PowerShell prints one object bare and several as an array).
std::vector<nlohmann::json> ps_json_items(std::string_view text);

// The field as an unsigned number: a decimal text (trimmed), an integer (negative ones give 0) or a
// fraction (truncated, clamped); none for anything else or a missing field.
std::optional<std::uint64_t> json_field_u64(const nlohmann::json& item, std::string_view key);

// The field's text, trimmed; empty when it is missing or not a string.
std::string json_field_str(const nlohmann::json& item, std::string_view key);

}  // namespace quillfen::platform
