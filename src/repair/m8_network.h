#pragma once

// Cause 8: the network. The scan reads the wired adapter's DNS servers, the first enabled adapter's name and
// one ping's round trip to a public DNS server; the treatment only does what is safe without asking further
// (flushing and re-registering DNS) and leaves DNS servers and drivers to the user as advice.

#include <cstdint>
#include <string>
#include <string_view>

#include "repair/catalogue.h"

namespace quillfen::repair {

inline constexpr std::string_view kPingTarget = "8.8.8.8";
// What a reading that could not be taken shows.
inline constexpr std::string_view kUnknownReading = "unknown";
// The round trip assumed when ping could not be asked or its output says nothing either way.
inline constexpr std::uint32_t kAssumedLatencyMs = 50;

// The three readings of one scan; a latency of 0 means no answer.
struct NetworkReadings {
  std::string dns;
  std::string adapter;
  std::uint32_t latency_ms = 0;
};

// The round trip in whole milliseconds that ping printed: the number after the first "time=" (a fraction is
// cut off), 0 for no answer, kAssumedLatencyMs when the output tells neither or the reply came in under one
// millisecond.
std::uint32_t read_latency(std::string_view ping_output);
// The first adapter listed below the column header; empty when none is listed.
std::string read_adapter_name(std::string_view wmic_output);

ModuleScan grade_network(const NetworkReadings& readings);
// Takes the three readings, one tool after the other, and grades them. Never fails.
NetworkReadings read_network();
ModuleScan scan_network();

// Runs `ipconfig` with `flag` and answers one action line: `success_text` when it ended with code 0.
std::string run_ipconfig(std::string_view flag, std::string_view success_text);
TreatmentOutput treat_network(bool dry_run);

RepairModule network_module();

}  // namespace quillfen::repair
