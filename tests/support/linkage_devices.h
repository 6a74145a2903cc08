#pragma once

// Two devices of one account in one test: each has its own data folder (keys, login) under one temporary
// folder, `as` switches which one the code sees, and the cloud address points at a stand-in.

#include <filesystem>
#include <memory>
#include <string>

#include "support/cloud_login.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::testing {

class TwoDevices {
 public:
  static constexpr std::int64_t kNow = 1'800'000'000;

  TwoDevices() {
    for (const char* name : {"sender", "receiver"}) {
      as(name);
      auto login = sample_login(kNow, kNow + 30 * 86400);
      login.device_id = std::string("dev-") + name;
      store_login(login);
    }
  }

  // From now on the data folder (and protection key) of device `name`.
  void as(const std::string& name) { *current_ = temp_.base() / name; }

  const std::filesystem::path& base() const { return temp_.base(); }
  StandInCloud cloud;

 private:
  static platform::Host switching_host(std::shared_ptr<std::filesystem::path> current) {
    auto host = platform::host();
    host.known_folder = [current](platform::KnownFolder folder) -> std::expected<std::filesystem::path, std::string> {
      return folder == platform::KnownFolder::UserKeys ? *current / "keys" : *current;
    };
    return host;
  }

  TempDataFolder temp_;
  std::shared_ptr<std::filesystem::path> current_ = std::make_shared<std::filesystem::path>(temp_.base());
  platform::ScopedHost host_{switching_host(current_)};
  ScopedCloudHost cloud_host_{cloud.base_url(), [] { return kNow; }};
};

}  // namespace quillfen::testing
