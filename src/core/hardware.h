#pragma once

// The device identity: a digest of the motherboard serial and the processor id, a few descriptive facts
// beside it, and its cache `hardware.json` in the data folder.
//
// Two routes lead to the identity, and each caller keeps to the one its job needs: the fresh route
// (`compute_fingerprint`) and the cached route (`load_cached_fingerprint`, then `fingerprint_or_compute`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace quillfen::hardware {

inline constexpr std::string_view kTarget = "quillfen_client::core::hardware";
inline constexpr std::string_view kCacheFileName = "hardware.json";
inline constexpr std::string_view kUnknownMotherboard = "UNKNOWN_MB";
inline constexpr std::string_view kUnknownCpu = "UNKNOWN_CPU";

struct RawComponents {
  std::string cpu_model;
  std::uint32_t cpu_cores = 0;
  std::uint64_t ram_total_mb = 0;
  std::uint64_t disk_total_gb = 0;
  std::string os_version;
  std::string os_build;

  bool operator==(const RawComponents&) const = default;
};

constexpr auto json_record(const RawComponents*) {
  return json::record<RawComponents>(
      "RawComponents", json::required("cpu_model", &RawComponents::cpu_model),
      json::required("cpu_cores", &RawComponents::cpu_cores),
      json::required("ram_total_mb", &RawComponents::ram_total_mb),
      json::required("disk_total_gb", &RawComponents::disk_total_gb),
      json::required("os_version", &RawComponents::os_version), json::required("os_build", &RawComponents::os_build));
}

struct HardwareFingerprint {
  std::string id;  // 32 lowercase hex digits
  std::string motherboard_serial;
  std::string cpu_id;
  RawComponents raw_components;
  std::int64_t collected_at = 0;  // Unix seconds

  bool operator==(const HardwareFingerprint&) const = default;
};

constexpr auto json_record(const HardwareFingerprint*) {
  return json::record<HardwareFingerprint>(
      "HardwareFingerprint", json::required("id", &HardwareFingerprint::id),
      json::required("motherboard_serial", &HardwareFingerprint::motherboard_serial),
      json::required("cpu_id", &HardwareFingerprint::cpu_id),
      json::required("raw_components", &HardwareFingerprint::raw_components),
      json::required("collected_at", &HardwareFingerprint::collected_at));
}

// A fresh fingerprint; never fails. Safe on any thread: calls that overlap share one computation and
// get the same answer, while a call made after that computation finished computes anew.
HardwareFingerprint compute_fingerprint();

// For tests: how many calls wait for the computation in flight, the one running it not counted; 0 while none
// runs.
std::size_t calls_sharing_the_computation();

// The fallback: both placeholders and fresh raw components; id and time are left for the caller.
HardwareFingerprint collect_raw_components();

// The operating system as the service is told it: `os_version`, or "Unknown" when the build number could
// not be read (the version text then says nothing).
std::string os_info(const RawComponents& raw);

// The first 16 bytes of SHA-256 over `serial`, "|" and `cpu_id`, as 32 lowercase hex digits.
std::string fingerprint_id(std::string_view serial, std::string_view cpu_id);

// Whether the identity is the one every machine without a readable board and processor would share.
// Binding the account to such an identity would bind every such machine at once.
bool is_placeholder_identity(const HardwareFingerprint& fingerprint);

// `hardware.json` read from the data folder; none when it is missing, unreadable or not decodable
// (the latter two logged once).
std::optional<HardwareFingerprint> load_cached_fingerprint();

// `cached` unchanged, or a fresh computation when there is none. Writes nothing.
HardwareFingerprint fingerprint_or_compute(std::optional<HardwareFingerprint> cached);

// Replaces `hardware.json`; a failure is logged and otherwise left without effect.
void cache_fingerprint(const HardwareFingerprint& fingerprint);

// The logic of the command `get_hardware_id`: a fresh fingerprint, cached, answered by its id.
std::string get_hardware_id();

}  // namespace quillfen::hardware
