#pragma once

// What tests of the cloud requests share: the cloud address pointed at a stand-in (and the clock pinned)
// on top of whatever host is in place, and a stored login to start from.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device_auth.h"
#include "platform/platform.h"

namespace quillfen::testing {

// HOME_API_BASE reads as `api_base` (unset when none) and, when `now` is given, the clock reads it.
class ScopedCloudHost {
 public:
  explicit ScopedCloudHost(std::optional<std::string> api_base, std::function<std::int64_t()> now = {})
      : host_(make_host(std::move(api_base), std::move(now))) {}

 private:
  static platform::Host make_host(std::optional<std::string> api_base, std::function<std::int64_t()> now) {
    auto host = platform::host();
    host.env = [api_base, env = host.env](std::string_view name) -> std::optional<std::string> {
      return name == "HOME_API_BASE" ? api_base : env(name);
    };
    if (now) host.now_unix = std::move(now);
    return host;
  }

  platform::ScopedHost host_;
};

inline constexpr const char* kSampleHardwareId = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kSampleDeviceToken = "device-token-AAAA";
inline constexpr const char* kSampleAccountToken = "account-token-BBBB";

// A login by SMS whose account token lasts an hour from `now` and whose device token expires at `expires_at`.
inline device_auth::StoredCredentials sample_login(std::int64_t now, std::int64_t expires_at) {
  return device_auth::StoredCredentials{.account_id = "acc-1",
                                        .account_token = kSampleAccountToken,
                                        .account_token_expires_at = now + 3600,
                                        .device_id = "dev-1",
                                        .device_token = kSampleDeviceToken,
                                        .hardware_id = kSampleHardwareId,
                                        .expires_at = expires_at};
}

inline bool store_login(const device_auth::StoredCredentials& credentials) {
  const std::scoped_lock guard(device_auth::credentials_lock());
  return device_auth::save_credentials(credentials).has_value();
}

inline std::optional<device_auth::StoredCredentials> stored_login(std::string_view hardware_id = kSampleHardwareId) {
  const std::scoped_lock guard(device_auth::credentials_lock());
  return device_auth::load_credentials(hardware_id);
}

}  // namespace quillfen::testing
