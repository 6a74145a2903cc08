#pragma once

// The checks before a reinstall, and the two steps that would prepare and boot the pre-installation
// environment, which the client refuses: it has no signed image of that environment to boot.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "reinstall/records.h"

namespace quillfen::reinstall::pe_boot {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::pe_boot";

inline constexpr std::uint64_t kMinMemoryBytes = 4ULL << 30;
inline constexpr std::uint64_t kMinSystemDriveFreeBytes = 32ULL << 30;
// `net session` answers at once, or after the workstation service's own wait.
inline constexpr std::chrono::seconds kNetTimeLimit{30};

// Target, administrator rights, memory and the system drive's free space; every failed check is named.
StepOutcome pre_check(std::string_view target_os);

// Refused: there is no signed source for the image.
StepOutcome download_pe();

// Refused: nothing verified to boot into, so the boot configuration is never touched.
StepOutcome boot_pe();

}  // namespace quillfen::reinstall::pe_boot
