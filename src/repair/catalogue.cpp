#include "repair/catalogue.h"

#include "repair/m1_startup.h"
#include "repair/m2_process.h"
#include "repair/m3_disk.h"
#include "repair/m10_browser.h"
#include "repair/m4_malware.h"
#include "repair/m5_upgrade.h"
#include "repair/m6_thermal.h"
#include "repair/m7_driver.h"
#include "repair/m8_network.h"
#include "repair/m9_peripheral.h"
#include "software.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

namespace quillfen::repair {

namespace {

constexpr std::uint32_t kFastestBootSeconds = 15;

const std::array<Cause, kCauseCount> kCatalogue = {{
    {1, "m1_startup", "开机自启泛滥", "您电脑开机时偷偷启动了一堆软件，像 5 个人同时抢一扇门，谁都进不去。", 30, true},
    {2, "m2_process", "后台进程偷资源", "有些软件表面关了，实际还在后台吃 CPU 和内存，像房间里有看不见的人在用电。", 20,
     true},
    {3, "m3_disk", "C 盘爆红", "C 盘快满了，电脑会变得很卡。我们可以帮您把大文件搬到 D 盘。", 60, true},
    {4, "m4_malware", "流氓软件", "您的电脑上有一些不该装的软件，可能会弹广告或偷数据。", 60, true},
    {5, "m5_upgrade", "老电脑跑新系统", "您的电脑硬件跑这个新系统比较吃力，建议您考虑升级硬件或换 Win10。", 0, false},
    {6, "m6_thermal", "散热老化", "电脑温度过高，可能需要清灰或换硅脂。", 0, false},
    {7, "m7_driver", "驱动/系统小故障", "您的电脑系统有些小问题，可能是驱动或系统更新引起的。", 30, true},
    {8, "m8_network", "网络问题", "您的电脑网络可能有问题，DNS 配置或网卡驱动可能异常。", 20, true},
    {9, "m9_peripheral", "外设问题", "您的外设（打印机/U 盘/键鼠）可能有问题，驱动或识别异常。", 30, true},
    {10, "m10_browser", "浏览器劫持", "您的浏览器首页或插件被改了，可能装了恶意扩展。", 30, true},
}};

// A scan that cannot be run, or that broke off, still gives its cause a result.
ScanReport run_scan(const RepairModule& module) {
  if (!module.scan) return ScanReport{.scan = {.severity = "low", .detected = false, .findings = {std::string(kCheckNotInBuild)}}};
  try {
    return module.scan();
  } catch (const std::exception& error) {
    return ScanReport{.scan = {.severity = "low", .detected = false, .findings = {fmt::format("检查出错：{}", error.what())}}};
  } catch (...) {
    return ScanReport{.scan = {.severity = "low", .detected = false, .findings = {"检查出错"}}};
  }
}

DiagnosticsResult result_of(const Cause& cause, ModuleScan scan) {
  return DiagnosticsResult{.id = cause.id,
                           .name = std::string(cause.name),
                           .detected = scan.detected,
                           .severity = std::move(scan.severity),
                           .summary = std::string(cause.summary),
                           .evidence = std::move(scan.findings),
                           .fixable = cause.fixable,
                           .requires_user_consent = cause.fixable,
                           .estimated_time_sec = cause.estimated_time_sec,
                           .boot_seconds = std::nullopt,
                           .startup_items = std::nullopt};
}

}  // namespace

const std::array<Cause, kCauseCount>& catalogue() { return kCatalogue; }

const Cause* find_cause(std::uint8_t id) {
  if (id < 1 || id > kCauseCount) return nullptr;
  return &kCatalogue[id - 1];
}

std::string_view cause_name(std::uint8_t id) {
  const Cause* cause = find_cause(id);
  return cause ? cause->name : "未知";
}

std::optional<std::uint8_t> cause_of_module_key(std::string_view key) {
  for (const Cause& cause : kCatalogue) {
    if (cause.module_key == key) return cause.id;
  }
  return std::nullopt;
}

std::optional<std::string_view> module_key(std::uint8_t id) {
  const Cause* cause = find_cause(id);
  if (!cause) return std::nullopt;
  return cause->module_key;
}

const ModuleTable& module_table() {
  // Each root-cause module fills its own row as it joins the build.
  static const ModuleTable table{
      startup_module(),
      process_module(),
      disk_module(),
      malware_module(winget_software_access()),
      upgrade_module(),
      thermal_module(),
      driver_module(),
      network_module(),
      peripheral_module(),
      browser_module(),
  };
  return table;
}

ModuleScan scan_module(std::uint8_t id, const ModuleTable& modules) {
  if (!find_cause(id)) return ModuleScan{.severity = "low", .detected = false, .findings = {}};
  return run_scan(modules[id - 1]).scan;
}

json::Any diagnostics_result_to_json(const DiagnosticsResult& result) {
  auto object = json::write(result);
  if (!result.boot_seconds) object.erase("boot_seconds");
  if (!result.startup_items) object.erase("startup_items");
  return object;
}

std::vector<DiagnosticsResult> full_checkup(const ModuleTable& modules) {
  std::vector<DiagnosticsResult> results;
  results.reserve(kCauseCount);

  ScanReport startup = run_scan(modules[0]);
  const std::uint32_t items = startup.startup_items;
  auto& first = results.emplace_back(result_of(kCatalogue[0], std::move(startup.scan)));
  if (items > 0) {
    first.startup_items = items;
    first.boot_seconds = std::max(kFastestBootSeconds, items > (UINT32_MAX - 8) / 2 ? UINT32_MAX : 2 * items + 8);
  } else if (startup.every_source_read) {
    first.startup_items = 0;
    first.boot_seconds = kFastestBootSeconds;
  }

  for (std::uint8_t id = 2; id <= kCauseCount; ++id) {
    results.push_back(result_of(kCatalogue[id - 1], scan_module(id, modules)));
  }
  return results;
}

}  // namespace quillfen::repair
