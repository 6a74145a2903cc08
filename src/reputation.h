#pragma once

// Reputation look-ups (the cloud asked about a running program's file by its SHA-256) and hit reports
// (every keyword or reputation match sent to the cloud as a sample). Both run on threads of their own and
// only log their failures.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_client.h"

namespace quillfen::reputation {

inline constexpr std::string_view kReputationPath = "/api/home/security-intel/reputation";
inline constexpr std::string_view kHitsPath = "/api/home/security-intel/hits";
inline constexpr std::string_view kReputationKeyword = "sha256-reputation";
// Files are hashed through a buffer of this size, never read into memory whole.
inline constexpr std::size_t kHashBlockBytes = 8 * 1024;

struct IntelHit {
  std::string keyword;      // as stored, or kReputationKeyword
  std::string object_type;  // "process" or "installed"
  std::string object_name;
  std::optional<std::string> sha256;  // 64 lower-case hexadecimal characters
  bool severe = false;
};

struct LookupItem {
  std::string process_name;
  std::filesystem::path executable;
};

// The SHA-256 of the file's content in lower-case hexadecimal, or the system's error text when the file
// can't be opened or read. A read the system reports as interrupted is retried.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// The report's body: {hits, os}, keys in alphabetical order, a hit without a hash sent without the key.
cloud::Json hit_report_body(const std::vector<IntelHit>& hits, std::string_view os);

// Sends one hit report.
void report_intel_hits(const std::vector<IntelHit>& hits);

// Looks up each item in turn; a hit is reported at once, alone.
void query_reputation(const std::vector<LookupItem>& items);

// Runs a report or a look-up on a detached thread of its own; a thread that cannot be started is ignored.
void start_in_background(std::function<void()> work);

// What start_in_background hands its work to; tests put their own in place and get the previous one back.
using BackgroundStarter = std::function<void(std::function<void()> work)>;
BackgroundStarter replace_background_starter(BackgroundStarter starter);

}  // namespace quillfen::reputation
