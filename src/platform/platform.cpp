/*
 * Gives the core one process-wide Host: `host()` answers the fake a live ScopedHost installed, or
 * else the real host, built once on first use. Each ScopedHost stores the previous pointer and
 * puts it back when it ends, so nested fakes must end in reverse order. The program confinement
 * folder is kept under a mutex. Interval variables are read through `host().env`, so a fake
 * environment applies to them too.
 */
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

namespace quillfen::platform {

namespace {

const Host& real() {
  static const Host instance = real_host();
  return instance;
}

// Null means no fake is installed; it holds the address of a ScopedHost's own `fake_`.
std::atomic<const Host*> current{nullptr};

// Function-local, as the test build confines programs while static objects are still being built.
struct Confinement {
  std::mutex lock;
  std::optional<std::filesystem::path> folder;
};

Confinement& confinement() {
  static Confinement instance;
  return instance;
}

}  // namespace

const Host& host() {
  const Host* installed = current.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : real();
}

ScopedHost::ScopedHost(Host fake) : fake_(std::move(fake)), previous_(current.load(std::memory_order_acquire)) {
  current.store(&fake_, std::memory_order_release);
}

ScopedHost::~ScopedHost() { current.store(previous_, std::memory_order_release); }

void confine_programs_to(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
  // When resolution fails, only the text is tidied: "a/./b/../c" becomes "a/c".
  if (error) resolved = folder.lexically_normal();
  Confinement& state = confinement();
  const std::scoped_lock lock(state.lock);
  state.folder = std::move(resolved);
}

std::optional<std::uint64_t> parse_interval(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // "+42" gives 42; "", "+", "-1" and " 5" give none here.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value above 2^64-1 fails with result_out_of_range and gives none.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t interval_secs(std::string_view name, std::uint64_t fallback) {
  const auto value = host().env(name);
  if (!value) return fallback;
  return parse_interval(*value).value_or(fallback);
}

std::optional<std::filesystem::path> program_confinement() {
  Confinement& state = confinement();
  const std::scoped_lock lock(state.lock);
  return state.folder;
}

}  // namespace quillfen::platform
