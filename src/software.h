#pragma once

// Installed programs and their upgrades through the Windows package manager `winget`, run as a child
// process whose table output is read here; the publishers come from the Uninstall keys of the registry.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::software {

inline constexpr std::string_view kTarget = "quillfen_client::software";
inline constexpr std::string_view kWingetProgram = "winget";

// How long one `winget` run may take before it is stopped: the version question, a listing (the first one
// after an update of the sources is slow), and an install, upgrade or uninstall (downloads included).
inline constexpr std::chrono::seconds kStatusTimeLimit{30};
inline constexpr std::chrono::minutes kListTimeLimit{10};
inline constexpr std::chrono::minutes kOperationTimeLimit{60};

// The longest id an upgrade or uninstall accepts.
inline constexpr std::size_t kMaxOperationIdBytes = 256;

struct InstalledApp {
  std::string id;
  std::string name;
  std::string version;
  std::string publisher;  // empty when unknown
  bool suspicious = false;
  bool operator==(const InstalledApp&) const = default;
};

constexpr auto json_record(const InstalledApp*) {
  using A = InstalledApp;
  return json::record<A>("InstalledApp", json::required("id", &A::id), json::required("name", &A::name),
                         json::required("version", &A::version), json::required("publisher", &A::publisher),
                         json::required("suspicious", &A::suspicious));
}

struct UpgradeItem {
  std::string id;
  std::string name;
  std::string version;    // installed
  std::string available;  // offered
  bool operator==(const UpgradeItem&) const = default;
};

constexpr auto json_record(const UpgradeItem*) {
  using U = UpgradeItem;
  return json::record<U>("UpgradeItem", json::required("id", &U::id), json::required("name", &U::name),
                         json::required("version", &U::version), json::required("available", &U::available));
}

// The outcome of one install, uninstall or upgrade; `id` is the package id as given.
struct OpResult {
  bool ok = false;
  std::string id;
  std::string message;
  bool operator==(const OpResult&) const = default;
};

constexpr auto json_record(const OpResult*) {
  return json::record<OpResult>("OpResult", json::required("ok", &OpResult::ok), json::required("id", &OpResult::id),
                                json::required("message", &OpResult::message));
}

struct WingetStatus {
  bool supported = true;
  bool available = false;
  std::optional<std::string> version;
  bool operator==(const WingetStatus&) const = default;
};

constexpr auto json_record(const WingetStatus*) {
  using W = WingetStatus;
  return json::record<W>("WingetStatus", json::required("supported", &W::supported),
                         json::required("available", &W::available), json::optional("version", &W::version));
}

// Rows of cell texts in column order, each cell trimmed.
using Table = std::vector<std::vector<std::string>>;

// Runs `winget` with exactly these arguments (no shell) within `limit`. Both output streams are read as
// UTF-8 (invalid sequences replaced) and every line keeps only what follows its last carriage return, which
// is what a terminal would show once the progress spinner has drawn over it. Exit code 0 gives the
// standard output; otherwise the error text for the user.
std::expected<std::string, std::string> run_winget(const std::vector<std::string>& arguments,
                                                   std::chrono::milliseconds limit);

// The last `count` meaningful lines of `text` (trimmed, not blank, not only spinner characters "-\|/"),
// joined with " / ".
std::string output_tail(std::string_view text, std::size_t count);

// The package manager's table: the columns are placed by the header line above the dashed separator, by
// display width (a CJK character takes two columns). The error says what is missing.
std::expected<Table, std::string> parse_winget_table(std::string_view text);

// Whether `winget` said that nothing was found (instead of printing a table).
bool is_not_found_output(std::string_view text);

// 2 for the wide (CJK and full-width) code points, 1 for every other.
int display_width(char32_t code);

// 1 to 64 bytes: an ASCII letter or digit first, then ASCII letters, digits, ".", "-" and "_".
bool is_valid_id_part(std::string_view text);

// Why an upgrade or uninstall will not run for `id`: empty, too long, an option ("-…"), control
// characters, or a name cut short by the table ("…" at its end). None when it may run.
std::optional<std::string> refused_operation_id(std::string_view id);

OpResult install_package(std::string_view id, const std::optional<std::string>& version);
OpResult uninstall_package(std::string_view id);
OpResult upgrade_package(std::string_view id);

std::expected<std::vector<UpgradeItem>, std::string> list_upgrades();
std::expected<std::vector<InstalledApp>, std::string> list_installed_software();
// Not supported, without asking winget, on a system that has no Windows package manager at all.
WingetStatus winget_status();

// The six winget commands.
void add_software_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::software
