#pragma once

// A quiet PC for tests that run whole checks and playbooks: its folders lie under a test's temporary
// folder, its registry is empty, nothing runs, and PowerShell answers only the scripts a test gives it.
// Put it in place after the test's data folder and before anything that layers on top of it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.h"

namespace quillfen::testing {

class FakePc {
 public:
  explicit FakePc(std::filesystem::path base) : base_(std::move(base)), host_(make()) {
    std::filesystem::create_directories(temp());
    std::filesystem::create_directories(home());
  }

  std::filesystem::path temp() const { return base_ / "Temp"; }
  std::filesystem::path home() const { return base_ / "home"; }

  std::map<std::string, std::string> env;                  // variables; all others unset
  std::map<std::string, platform::RunOutcome> powershell;  // script → answer; others cannot start
  std::map<platform::RegistryRoot, std::vector<platform::RegistryEntry>> run_values;  // of every key asked for
  std::vector<platform::ProcessInfo> running;
  std::vector<platform::DiskVolume> volumes;
  std::vector<platform::RunRequest> runs;  // every child asked for
  std::int64_t now = 1'800'000'000;

 private:
  platform::Host make() {
    namespace fs = std::filesystem;
    using platform::KnownFolder;
    platform::Host fake = platform::host();
    const auto folders = fake.known_folder;
    fake.known_folder = [this, folders](KnownFolder folder) -> std::expected<fs::path, std::string> {
      if (folder == KnownFolder::Temp) return temp();
      if (folder == KnownFolder::Profile) return home();
      if (folder == KnownFolder::RoamingAppData) return base_ / "roaming";
      return folders(folder);
    };
    fake.user_folder = [this](platform::UserFolder folder) -> std::expected<fs::path, std::string> {
      return home() / fmt::format("user-folder-{}", static_cast<int>(folder));
    };
    fake.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    fake.now_unix = [this] { return now; };
    // No program of the fake PC holds a file open.
    fake.file_in_use = [](const fs::path&) { return false; };
    fake.disk_volumes = [this] { return volumes; };
    fake.processes = [this](std::chrono::milliseconds) -> std::expected<std::vector<platform::ProcessInfo>, std::string> {
      return running;
    };
    fake.registry_values = [this](platform::RegistryRoot root, std::string_view)
        -> std::expected<std::vector<platform::RegistryEntry>, std::string> {
      const auto found = run_values.find(root);
      if (found == run_values.end()) return std::vector<platform::RegistryEntry>{};
      return found->second;
    };
    fake.registry_read = [](platform::RegistryRoot, std::string_view, std::string_view)
        -> std::expected<platform::RegistryValue, std::string> { return std::unexpected(std::string("系统找不到指定的文件。")); };
    fake.query = [](std::string_view, std::string_view) -> std::expected<std::vector<platform::QueryRow>, std::string> {
      return std::unexpected(std::string("WMI is not available"));
    };
    fake.run = [this](const platform::RunRequest& request) -> std::expected<platform::RunOutcome, platform::RunFailure> {
      runs.push_back(request);
      if (request.program == "powershell" && !request.arguments.empty()) {
        const auto found = powershell.find(request.arguments.back());
        if (found != powershell.end()) return found->second;
      }
      return std::unexpected(platform::RunFailure{.stopped_at_limit = false, .text = "No such file or directory"});
    };
    return fake;
  }

  std::filesystem::path base_;
  platform::ScopedHost host_;
};

}  // namespace quillfen::testing
