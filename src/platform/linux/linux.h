#pragma once

// The pieces of this machine's platform layer, each in its own file, assembled by real_host().

#include "platform/platform.h"

namespace quillfen::platform::linux_host {

std::expected<std::vector<QueryRow>, std::string> query(std::string_view name_space, std::string_view query_text);
std::expected<RegistryValue, std::string> registry_read(RegistryRoot root, std::string_view key, std::string_view name);
SystemSnapshot system_snapshot();
std::vector<DiskVolume> disk_volumes();
// Whether the block device `device` (a /dev path), or the disk it is a partition of, is removable, as the
// kernel's list of block devices under `block_devices` says.
bool block_device_removable(const std::filesystem::path& device, const std::filesystem::path& block_devices);
std::optional<std::string> os_long_version();
std::optional<double> cpu_load(std::chrono::milliseconds interval);

std::expected<std::string, std::string> protect(std::string_view plain);
std::expected<std::string, UnprotectFailure> unprotect(std::string_view sealed);

std::expected<RunOutcome, RunFailure> run(const RunRequest& request);
std::expected<void, std::string> open_in_browser(std::string_view url);

std::expected<std::vector<ProcessInfo>, std::string> processes(std::chrono::milliseconds interval);
std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder);

std::expected<std::vector<TopLevelWindow>, std::string> top_level_windows();
std::expected<void, std::string> request_window_close(std::uint64_t window_id);
std::expected<ProcessImage, std::string> process_image(std::uint32_t pid);
// One row with "CurrentTemperature" (tenths of a kelvin) per ACPI thermal zone listed under `root`.
std::expected<std::vector<QueryRow>, std::string> acpi_thermal_zone_rows(const std::filesystem::path& root);

}  // namespace quillfen::platform::linux_host
