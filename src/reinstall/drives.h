#pragma once

// Drives as the reinstall sees them: the system drive and mount points compared without their trailing
// separators.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen::reinstall {

// A mount point without trailing "\" and "/", such as "C:" for "C:\"; a root made only of separators ("/")
// stays whole, so it still names a drive and is a prefix of every path on it.
std::string trim_mount_point(std::string_view mount_point);

// The system drive, trimmed like a mount point.
std::string system_drive();

// Whether two trimmed mount points name the same drive (ASCII letters compared without case).
bool same_drive(std::string_view a, std::string_view b);

// The available bytes of the listed disk that is the system drive; 0 when none is.
std::uint64_t system_drive_available_bytes();

}  // namespace quillfen::reinstall
