/*
 * Finds the system drive among the host's listed volumes by comparing mount points with trailing
 * separators stripped and ASCII case ignored, so its free space can be read.
 */
#include "reinstall/drives.h"

#include <algorithm>

#include "platform/platform.h"

namespace quillfen::reinstall {

std::string trim_mount_point(std::string_view mount_point) {
  std::string trimmed(mount_point);
  while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
  // A lone backslash root is spelled "/", so both separator roots compare equal.
  if (trimmed == "\\") trimmed = "/";
  return trimmed;
}

std::string system_drive() { return trim_mount_point(platform::host().system_drive()); }

bool same_drive(std::string_view a, std::string_view b) {
  const auto ascii_lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::uint64_t system_drive_available_bytes() {
  const std::string system = system_drive();
  for (const auto& disk : platform::host().disk_volumes()) {
    if (same_drive(trim_mount_point(disk.mount_point), system)) return disk.available_bytes;
  }
  // An empty volume list, or no match, reads as no free space.
  return 0;
}

}  // namespace quillfen::reinstall
