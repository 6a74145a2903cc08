#pragma once

// Cause 5: a score of the PC's memory and processor, and the advice that goes with it. Nothing here changes
// anything on the PC.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "repair/catalogue.h"

namespace quillfen::repair {

inline constexpr std::string_view kClockNamespace = "ROOT\\CIMV2";
inline constexpr std::string_view kClockQuery = "SELECT CurrentClockSpeed FROM Win32_Processor";

// What the score is made of, from one look at the system.
struct HardwareInputs {
  std::uint32_t logical_processors = 0;
  std::optional<std::uint64_t> first_processor_mhz;  // none when no processor is listed
  std::uint64_t total_memory_bytes = 0;
};

struct HardwareScore {
  ModuleScan scan;
  std::vector<std::string> advice;
  std::uint8_t score = 0;  // 0 to 98
};

HardwareScore score_inputs(const HardwareInputs& inputs);
// This PC's processors and memory, and the first processor's clock.
HardwareInputs hardware_inputs();
// The score of this PC now.
HardwareScore score_hardware();

TreatmentOutput treat_upgrade(bool dry_run);

RepairModule upgrade_module();

}  // namespace quillfen::repair
