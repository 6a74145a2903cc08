/*
 * Builds the device identity from two platform queries, one for the board serial and one for the
 * processor id, hashed into a truncated SHA-256 id, with processor, memory, disk and
 * operating-system facts gathered beside it. compute_fingerprint lets overlapping calls share one
 * compute_now run through a shared future held in a function-local static. That future is cleared
 * before waiters are released, so a later call computes again. When both queries fail, the
 * placeholder values stand in and every such machine gets the same id. The result can be read from
 * or written to the JSON cache through the state_file helpers.
 */
#include "core/hardware.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "encoding.h"
#include "json/record.h"
#include "log.h"
#include "platform/platform.h"
#include "state_file.h"

namespace quillfen::hardware {

namespace {

constexpr std::string_view kQueryNamespace = "ROOT\\CIMV2";
constexpr std::string_view kBoardQuery = "SELECT SerialNumber FROM Win32_BaseBoard";
constexpr std::string_view kProcessorQuery = "SELECT ProcessorId FROM Win32_Processor";
constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Windows 11 still reports major version 10; its builds start here.
constexpr std::uint64_t kFirstWindows11Build = 22000;
// The 16 digest bytes kept for the id become the 32 hex digits the header promises; a shorter
// digest makes fingerprint_id abort.
constexpr std::size_t kIdBytes = 16;

using QueryResult = std::expected<std::vector<platform::QueryRow>, std::string>;

// The last row's text value of `property`; none for a failed query, no row, or a missing or non-text value.
std::optional<std::string> last_text(const QueryResult& rows, const std::string& property) {
  if (!rows || rows->empty()) return std::nullopt;
  // Only the last row counts, so when the processor query returns several rows, the last one's
  // ProcessorId is used.
  const auto& row = rows->back();
  const auto found = row.find(property);
  if (found == row.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  return std::nullopt;
}

// A missing value or one of another type gives an empty string, which os_info then reports as
// "Unknown" when it is the build.
std::string registry_text(const platform::Host& host, std::string_view name) {
  auto value = host.registry_read(platform::RegistryRoot::LocalMachine, kVersionKey, name);
  if (!value) return {};
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return {};
}

// A missing or non-DWORD value gives 0, so the version would then read, for example, "0 (19045)".
std::uint32_t registry_dword(const platform::Host& host, std::string_view name) {
  auto value = host.registry_read(platform::RegistryRoot::LocalMachine, kVersionKey, name);
  if (!value) return 0;
  if (const auto* dword = std::get_if<std::uint32_t>(&*value)) return *dword;
  return 0;
}

// The whole string must parse as decimal: "22631" gives true, "19045" gives false, and "" or
// "22000a" give false, which leaves the registry's major version in use.
bool is_windows11_build(std::string_view build) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(build.data(), build.data() + build.size(), number);
  return error == std::errc() && end == build.data() + build.size() && !build.empty() &&
         number >= kFirstWindows11Build;
}

RawComponents collect_components(const platform::Host& host) {
  const auto snapshot = host.system_snapshot();
  std::uint64_t disk_bytes = 0;
  for (const auto& volume : host.disk_volumes()) {
    // The sum saturates: a volume that would push the total past the largest 64-bit value pins it
    // there instead of wrapping.
    disk_bytes = volume.total_bytes > std::numeric_limits<std::uint64_t>::max() - disk_bytes
                     ? std::numeric_limits<std::uint64_t>::max()
                     : disk_bytes + volume.total_bytes;
  }

  RawComponents raw;
  raw.cpu_model = snapshot.first_processor_brand;
  raw.cpu_cores = snapshot.logical_processors;
  // Shifting by 20 rounds down to whole mebibytes: 17179869184 bytes gives 16384.
  raw.ram_total_mb = snapshot.total_memory_bytes >> 20;
  // Shifting by 30 rounds down to whole gibibytes: 500107862016 bytes gives 465.
  raw.disk_total_gb = disk_bytes >> 30;
  raw.os_build = registry_text(host, "CurrentBuildNumber");
  // Build "22631" gives os_version "11 (22631)", while build "19045" with a registry major of 10
  // gives "10 (19045)".
  const std::uint32_t major = is_windows11_build(raw.os_build) ? 11 : registry_dword(host, "CurrentMajorVersionNumber");
  raw.os_version = fmt::format("{} ({})", major, raw.os_build);
  return raw;
}

HardwareFingerprint compute_now() {
  const auto& host = platform::host();
  const QueryResult board = host.query(kQueryNamespace, kBoardQuery);
  const QueryResult processor = host.query(kQueryNamespace, kProcessorQuery);

  HardwareFingerprint fingerprint;
  // One query failing costs that component alone; both failing means the query facility itself is out
  // of reach, which is the fallback and worth a warning.
  if (!board && !processor) {
    // Only the board query's error text is logged.
    log::warn(kTarget, "[hardware] WMI connect failed: {}, fallback", board.error());
    // The fallback sets both placeholders, so the id computed below is the shared placeholder id.
    fingerprint = collect_raw_components();
  } else {
    // A failed query or a missing value replaces just that half with its placeholder; the other
    // real value still feeds the id.
    fingerprint.motherboard_serial = last_text(board, "SerialNumber").value_or(std::string(kUnknownMotherboard));
    fingerprint.cpu_id = last_text(processor, "ProcessorId").value_or(std::string(kUnknownCpu));
    fingerprint.raw_components = collect_components(host);
  }
  // The id and time are set after both branches, so the fallback gets them as well.
  fingerprint.id = fingerprint_id(fingerprint.motherboard_serial, fingerprint.cpu_id);
  fingerprint.collected_at = host.now_unix();
  return fingerprint;
}

// The computation under way, shared by every call that arrives while it runs.
struct InFlight {
  std::mutex lock;
  std::shared_future<HardwareFingerprint> result;
  // Reset to 0 together with the future when the computation ends.
  std::size_t joined = 0;  // the calls that arrived while it runs
};

InFlight& in_flight() {
  static InFlight instance;
  return instance;
}

}  // namespace

HardwareFingerprint compute_fingerprint() {
  auto& shared = in_flight();
  std::unique_lock guard(shared.lock);
  // A valid future means a computation is running. Its copy is taken under the lock and waited on
  // outside it, so the running call can retake the lock to clear the state.
  if (shared.result.valid()) {
    auto running = shared.result;
    ++shared.joined;
    guard.unlock();
    return running.get();
  }
  std::promise<HardwareFingerprint> promise;
  // The future is published before computing starts, so calls arriving during compute_now join it
  // instead of starting their own.
  shared.result = promise.get_future().share();
  guard.unlock();

  std::optional<HardwareFingerprint> fingerprint;
  std::exception_ptr failure;
  try {
    // This runs without the lock. Any exception is caught so the shared state is always cleared,
    // and waiters receive the exception instead of blocking forever.
    fingerprint = compute_now();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the waiters are released, so a call that starts after this one has finished computes anew.
  guard.lock();
  shared.result = {};
  shared.joined = 0;
  guard.unlock();
  if (failure) {
    // Waiters get the same exception through the promise, and this caller rethrows it.
    promise.set_exception(failure);
    std::rethrow_exception(failure);
  }
  // The promise gets a copy for the waiters; the caller gets the moved original.
  promise.set_value(*fingerprint);
  return *std::move(fingerprint);
}

std::size_t calls_sharing_the_computation() {
  auto& shared = in_flight();
  const std::scoped_lock guard(shared.lock);
  return shared.joined;
}

HardwareFingerprint collect_raw_components() {
  HardwareFingerprint fingerprint;
  fingerprint.motherboard_serial = kUnknownMotherboard;
  fingerprint.cpu_id = kUnknownCpu;
  fingerprint.raw_components = collect_components(platform::host());
  return fingerprint;
}

std::string os_info(const RawComponents& raw) { return raw.os_build.empty() ? "Unknown" : raw.os_version; }

std::string fingerprint_id(std::string_view serial, std::string_view cpu_id) {
  std::string input;
  input.reserve(serial.size() + 1 + cpu_id.size());
  // For example, serial "ABC" and cpu id "XYZ" hash the text "ABC|XYZ".
  input.append(serial).append("|").append(cpu_id);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success, and SHA-256 yields 32 bytes, enough for the 16 that are kept.
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < kIdBytes) {
    // Only a broken crypto library gets here, and no identity made up in its place would be the device's.
    std::fputs("[hardware] SHA-256 is not available from OpenSSL\n", stderr);
    std::abort();
  }
  return encoding::to_hex(std::string_view(reinterpret_cast<const char*>(digest), kIdBytes));
}

bool is_placeholder_identity(const HardwareFingerprint& fingerprint) {
  // Both halves must be placeholders; a single real value already yields a per-machine id.
  return fingerprint.motherboard_serial == kUnknownMotherboard && fingerprint.cpu_id == kUnknownCpu;
}

std::optional<HardwareFingerprint> load_cached_fingerprint() {
  return state_file::read_record<HardwareFingerprint>(kCacheFileName);
}

HardwareFingerprint fingerprint_or_compute(std::optional<HardwareFingerprint> cached) {
  // A cached value passes through with no check of its age or of the current hardware.
  if (cached) return *std::move(cached);
  return compute_fingerprint();
}

void cache_fingerprint(const HardwareFingerprint& fingerprint) {
  if (auto written = state_file::write(kCacheFileName, json::write_pretty(fingerprint)); !written) {
    // The caller still answers with the fresh id; only the cache stays as it was.
    log::warn(kTarget, "[hardware] {} not cached: {}", kCacheFileName, written.error());
    return;
  }
  // The path is logged only when the data folder can be resolved.
  if (const auto folder = state_file::data_folder_path()) {
    log::info(kTarget, "[hardware] cached to {}", (*folder / kCacheFileName).string());
  }
}

std::string get_hardware_id() {
  // This takes the fresh route every time and rewrites the cache, ignoring any cached value.
  const auto fingerprint = compute_fingerprint();
  cache_fingerprint(fingerprint);
  return fingerprint.id;
}

}  // namespace quillfen::hardware
