// System information on Linux: the two hardware queries the identity needs, processors and memory,
// and the mounted disk file systems. There is no registry here.
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// Only x86 builds can ask the processor directly; elsewhere the processor id query is an error and
// the brand stays empty.
#define QUILLFEN_HAS_CPUID 1
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/linux.h"

namespace quillfen::platform::linux_host {

namespace {

constexpr std::string_view kBoardSerialFile = "/sys/class/dmi/id/board_serial";
constexpr std::string_view kProductUuidFile = "/sys/class/dmi/id/product_uuid";
constexpr std::string_view kMachineIdFile = "/etc/machine-id";
constexpr std::string_view kMountsFile = "/proc/self/mounts";
constexpr std::string_view kMemoryFile = "/proc/meminfo";
constexpr std::string_view kProcessorTimesFile = "/proc/stat";
constexpr std::string_view kFirstProcessorFrequencyFile = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
constexpr std::string_view kProcessorInfoFile = "/proc/cpuinfo";
constexpr std::string_view kThermalZonesFolder = "/sys/class/thermal";
constexpr std::string_view kBlockDevicesFolder = "/sys/class/block";
// Read in this order; the first that opens is the only one used.
constexpr std::string_view kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};

// Texts firmware leaves in place of a real serial or UUID. They are shared by countless machines, so
// taking one for the board would give all of them the same identity.
constexpr std::array<std::string_view, 14> kFillerIdentities = {
    "none",
    "default string",
    "to be filled by o.e.m.",
    "not specified",
    "not applicable",
    "not available",
    "n/a",
    "0",
    "system serial number",
    "base board serial number",
    "0123456789",
    "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
    "03000200-0400-0500-0006-000700080009",
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Lower case with runs of white space made one blank and none at either end.
std::string normalised(std::string_view text) {
  // Example: "  To Be\tFilled \n" gives "to be filled": blank is set only once text exists, so
  // leading space is dropped, and a blank is written only before a following character, so
  // trailing space never is.
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<std::string> read_first_line(std::string_view path) {
  std::ifstream file{std::string(path)};
  if (!file) return std::nullopt;
  std::string line;
  // An empty file gives none, as a missing one does.
  if (!std::getline(file, line)) return std::nullopt;
  return line;
}

bool is_real_identity(std::string_view value) {
  const auto key = normalised(value);
  // Comparing normalised text makes "Not Specified " match "not specified"; an empty or all-blank
  // value is rejected too.
  return !key.empty() && std::ranges::find(kFillerIdentities, key) == kFillerIdentities.end();
}

// The board's serial, or else the machine's own stable identity, so that two machines never share one.
std::optional<std::string> board_identity() {
  // Tried in this order; an unreadable file or a filler value moves on to the next, and the first
  // real value is returned as read, not normalised.
  for (const auto path : {kBoardSerialFile, kProductUuidFile, kMachineIdFile}) {
    if (auto value = read_first_line(path); value && is_real_identity(*value)) return value;
  }
  return std::nullopt;
}

#ifdef QUILLFEN_HAS_CPUID
std::expected<std::vector<QueryRow>, std::string> processor_rows() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  QueryRow row;
  // A zero return means leaf 1 is not supported; the column is then present but null.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    row["ProcessorId"] = std::monostate{};
  } else {
    // EDX before EAX, each as eight upper-case hex digits: edx 0xAB and eax 0x12 give
    // 000000AB00000012.
    row["ProcessorId"] = fmt::format("{:08X}{:08X}", edx, eax);
  }
  return std::vector<QueryRow>{std::move(row)};
}
#else
std::expected<std::vector<QueryRow>, std::string> processor_rows() {
  return std::unexpected(std::string("the processor id is not available on this processor architecture"));
}
#endif

// Always one row, whose SerialNumber is null when no identity was found.
std::vector<QueryRow> board_rows() {
  QueryRow row;
  if (auto serial = board_identity()) {
    row["SerialNumber"] = std::move(*serial);
  } else {
    row["SerialNumber"] = std::monostate{};
  }
  return {std::move(row)};
}

// Strict UTF-8: ASCII bytes pass singly, a lead byte sets how many continuation bytes follow, and
// the decoded code point must not be overlong, a surrogate or above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      // A stray continuation byte (10xxxxxx) or a lead byte of five or more bytes lands here.
      return false;
    }
    // The last continuation byte, at i + extra, must lie inside the text.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Example: C0 80 decodes to 0 with one continuation byte, which would fit in one byte, so it
    // is rejected; ED A0 80 decodes to U+D800, a surrogate.
    const bool overlong = (extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string processor_brand() {
#ifdef QUILLFEN_HAS_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 0x80000000 reports the highest extended leaf; the brand needs leaves up to 0x80000004.
  if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000004) return {};
  char brand[48] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    if (__get_cpuid(0x80000002 + leaf, &eax, &ebx, &ecx, &edx) == 0) return {};
    const unsigned words[4] = {eax, ebx, ecx, edx};
    // Each leaf gives 16 bytes of text in EAX, EBX, ECX, EDX order, copied as the registers lie in
    // memory, so the three leaves fill the 48-byte buffer.
    std::memcpy(brand + leaf * 16, words, sizeof words);
  }
  // strnlen stops at the first NUL, or at 48 bytes when the brand fills the buffer without one.
  const std::string_view text(brand, strnlen(brand, sizeof brand));
  // Text that is not valid UTF-8 gives an empty brand.
  return is_valid_utf8(text) ? std::string(text) : std::string();
#else
  return {};
#endif
}

// /proc/self/mounts writes blanks, tabs, new lines and backslashes in paths as octal escapes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs a backslash and three following characters, all octal digits; otherwise the
    // backslash is kept as it is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        // Example: "\040" gives 4*8 = 32, a blank, so "/mnt/my\040disk" becomes "/mnt/my disk".
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// MemAvailable of /proc/meminfo (the kernel's own estimate, page cache that can be dropped included).
std::optional<std::uint64_t> available_memory() {
  std::ifstream file{std::string(kMemoryFile)};
  std::string key;
  std::uint64_t kibibytes = 0;
  std::string unit;
  // Each line reads "Key: number kB"; getline skips the unit. A line whose number does not parse
  // ends the loop, giving none; 2048 kB gives 2097152 bytes.
  while (file >> key >> kibibytes) {
    std::getline(file, unit);
    if (key == "MemAvailable:") return kibibytes * 1024;
  }
  return std::nullopt;
}

// PRETTY_NAME of os-release, its quotes and escapes removed.
std::optional<std::string> distribution_name() {
  // The first file that opens is the only one read: whether or not it holds PRETTY_NAME, its
  // answer is final.
  for (const auto path : kOsReleaseFiles) {
    std::ifstream file{std::string(path)};
    if (!file) continue;
    std::string line;
    while (std::getline(file, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string_view value = std::string_view(line).substr(std::string_view("PRETTY_NAME=").size());
      // Matching single or double quotes around the whole value are stripped; unmatched ones stay.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      std::string name;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash is dropped and the next character kept literally, so PRETTY_NAME="A \"B\""
        // gives A "B"; a lone final backslash is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        name += value[i];
      }
      if (!name.empty() && is_valid_utf8(name)) return name;
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The first processor's clock in MHz: its frequency scaling's current value, or else the first "cpu MHz"
// line of /proc/cpuinfo (virtual machines often have no frequency scaling).
std::optional<std::uint64_t> first_processor_mhz() {
  // scaling_cur_freq is in kHz, so 2400000 gives 2400 MHz; a zero or unparsable value falls
  // through to /proc/cpuinfo.
  if (const auto khz = read_first_line(kFirstProcessorFrequencyFile)) {
    std::uint64_t value = 0;
    const auto* end = khz->data() + khz->size();
    if (auto [ptr, ec] = std::from_chars(khz->data(), end, value); ec == std::errc() && value > 0) return value / 1000;
  }
  std::ifstream file{std::string(kProcessorInfoFile)};
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with("cpu MHz")) continue;
    const auto colon = line.find(':');
    // Only the first "cpu MHz" line counts; if it is malformed the result is none, and later lines
    // are not looked at.
    if (colon == std::string::npos) return std::nullopt;
    double mhz = 0;
    const std::string_view value = std::string_view(line).substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(value.data() + first, value.data() + value.size(), mhz);
    if (ec != std::errc() || mhz <= 0) return std::nullopt;
    // The fraction is cut off: 2399.998 gives 2399.
    return static_cast<std::uint64_t>(mhz);
  }
  return std::nullopt;
}

std::expected<std::vector<QueryRow>, std::string> clock_rows() {
  const auto mhz = first_processor_mhz();
  if (!mhz) return std::unexpected(std::string("the processor's clock is not available on this machine"));
  return std::vector<QueryRow>{QueryRow{{"CurrentClockSpeed", *mhz}}};
}

struct ProcessorTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The first line of /proc/stat: user, nice, system, idle, iowait, irq, softirq, steal (guest time is
// already counted in user and nice).
std::optional<ProcessorTimes> processor_times() {
  std::ifstream file{std::string(kProcessorTimesFile)};
  std::string label;
  // The aggregate line must come first and be labelled exactly "cpu"; fewer than eight numbers
  // give none.
  if (!(file >> label) || label != "cpu") return std::nullopt;
  std::uint64_t fields[8] = {};
  for (auto& field : fields) {
    if (!(file >> field)) return std::nullopt;
  }
  ProcessorTimes times;
  for (const auto field : fields) times.total += field;
  // Busy is everything but idle and iowait: fields 100 0 50 800 50 0 0 0 give total 1000 and busy
  // 150.
  times.busy = times.total - fields[3] - fields[4];
  return times;
}

}  // namespace

// Only three Win32 queries and one thermal query are answered, matched on the whole text after
// case and spacing are normalised, so "SELECT  SerialNumber FROM Win32_BaseBoard" matches but any
// other column, filter or order gets the error.
std::expected<std::vector<QueryRow>, std::string> query(std::string_view name_space, std::string_view query_text) {
  if (lower(name_space) == "root\\cimv2") {
    const auto text = normalised(query_text);
    if (text == "select serialnumber from win32_baseboard") return board_rows();
    if (text == "select processorid from win32_processor") return processor_rows();
    if (text == "select currentclockspeed from win32_processor") return clock_rows();
  }
  if (lower(name_space) == "root\\wmi" &&
      normalised(query_text) == "select currenttemperature from msacpi_thermalzonetemperature") {
    return acpi_thermal_zone_rows(kThermalZonesFolder);
  }
  return std::unexpected(fmt::format("unsupported query on this platform: {}", query_text));
}

std::expected<RegistryValue, std::string> registry_read(RegistryRoot, std::string_view, std::string_view) {
  return std::unexpected(std::string("no registry on this platform"));
}

SystemSnapshot system_snapshot() {
  SystemSnapshot snapshot;
  snapshot.first_processor_brand = processor_brand();
  if (const long online = ::sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
    snapshot.logical_processors = static_cast<std::uint32_t>(online);
  }
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    snapshot.total_memory_bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    // sysinfo's free memory leaves out reclaimable cache, so it is only a fallback, replaced by
    // MemAvailable whenever /proc/meminfo gives one.
    snapshot.available_memory_bytes = static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
  }
  if (const auto available = available_memory()) snapshot.available_memory_bytes = *available;
  return snapshot;
}

bool block_device_removable(const std::filesystem::path& device, const std::filesystem::path& block_devices) {
  std::error_code error;
  // A name such as /dev/mapper/data is a link to the device node the kernel lists (/dev/dm-0).
  const auto node = std::filesystem::canonical(device, error);
  // When the path cannot be resolved, its own last component is looked up as it is.
  const auto name = (error ? device : node).filename();
  if (name.empty()) return false;
  // Resolving the /sys/class/block entry gives its real place in the device tree, where a
  // partition's folder lies inside its disk's.
  const auto entry = std::filesystem::canonical(block_devices / name, error);
  if (error) return false;
  // A partition has no flag of its own; its disk is the folder it lies in.
  auto flag = entry / "removable";
  if (!std::filesystem::exists(flag, error) && std::filesystem::exists(entry / "partition", error)) {
    flag = entry.parent_path() / "removable";
  }
  std::ifstream file(flag);
  char value = '0';
  return file.get(value) && value == '1';
}

std::vector<DiskVolume> disk_volumes() {
  std::vector<DiskVolume> volumes;
  std::ifstream mounts{std::string(kMountsFile)};
  // Devices already counted: a device mounted in several places, as with bind mounts, is reported
  // once, under the first mount point listed.
  std::set<std::string> devices;
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mount_point, type;
    if (!(fields >> device >> mount_point >> type)) continue;
    // Only file systems on a block device hold data of their own; a read-only image (a snap, a live
    // system) is a file on one of those and would be counted twice.
    if (!device.starts_with("/dev/") || type == "squashfs") continue;
    device = unescape_mount_field(device);
    if (!devices.insert(device).second) continue;
    mount_point = unescape_mount_field(mount_point);
    struct statvfs stats {};
    if (::statvfs(mount_point.c_str(), &stats) != 0) {
      // Removing the device lets a later mount of it that statvfs can read still be counted.
      devices.erase(device);
      continue;
    }
    volumes.push_back(DiskVolume{
        .mount_point = mount_point,
        .total_bytes = static_cast<std::uint64_t>(stats.f_blocks) * stats.f_frsize,
        .available_bytes = static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize,
        .removable = block_device_removable(device, kBlockDevicesFolder),
    });
  }
  return volumes;
}

// Gives "name (sysname release)", the kernel part alone when os-release has no name, or the name
// alone, possibly none, when uname fails.
std::optional<std::string> os_long_version() {
  auto name = distribution_name();
  struct utsname kernel {};
  const bool has_kernel = ::uname(&kernel) == 0;
  if (!has_kernel) return name;
  const std::string release = fmt::format("{} {}", kernel.sysname, kernel.release);
  if (!name) return release;
  return fmt::format("{} ({})", *name, release);
}

// Samples /proc/stat before and after sleeping for the interval; counters that went backwards give
// none and an unchanged total gives 0. Example: busy up 150 out of a total rise of 1000 gives 15
// percent.
std::optional<double> cpu_load(std::chrono::milliseconds interval) {
  const auto first = processor_times();
  if (!first) return std::nullopt;
  std::this_thread::sleep_for(interval);
  const auto second = processor_times();
  if (!second || second->total < first->total || second->busy < first->busy) return std::nullopt;
  const std::uint64_t total = second->total - first->total;
  if (total == 0) return 0.0;
  return 100.0 * static_cast<double>(second->busy - first->busy) / static_cast<double>(total);
}

}  // namespace quillfen::platform::linux_host
