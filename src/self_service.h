#pragma once

// Requests made for the logged-in account with the account token, and the hardware id under which the
// stored login of this computer is looked up.
//
// Every request function hands back the service's answer unread, whatever its status; the caller checks
// the status and decodes the body. A 401 renews the account token once and sends the request once more.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client.h"

namespace quillfen::self_service {

inline constexpr std::string_view kTarget = "quillfen_client::self_service";
inline constexpr std::string_view kRejectedAfterRenewalView = "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看";
inline constexpr std::string_view kRejectedAfterRenewalAction = "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作";

// The id of the fingerprint cached in hardware.json, else of one computed now (and not cached). Never fails.
std::string current_hardware_id();

// The stored login's device id while its device token has not expired; none without a readable login
// for this hardware id. Changes nothing.
std::optional<std::string> current_device_id(std::string_view hardware_id);

// `path` begins with "/" and is appended to the API base as it is: a caller puts ids into it with
// cloud::percent_encode. The error is a text for the user (login, renewal or "网络错误: …").
std::expected<cloud::Response, std::string> account_get(std::string_view hardware_id, std::string_view path);
std::expected<cloud::Response, std::string> account_delete(std::string_view hardware_id, std::string_view path);
// The body goes as JSON; callers with nothing to send pass an empty object.
std::expected<cloud::Response, std::string> account_post_json(std::string_view hardware_id, std::string_view path,
                                                              const cloud::Json& body);
std::expected<cloud::Response, std::string> account_put_json(std::string_view hardware_id, std::string_view path,
                                                             const cloud::Json& body);
std::expected<cloud::Response, std::string> account_patch_json(std::string_view hardware_id, std::string_view path,
                                                               const cloud::Json& body);

// A list answer that is either the array itself or an object carrying it under `key`: the array, else a
// copy of the member `key`; an empty array when there is no such member or `value` is not an object.
cloud::Json take_list_field(const cloud::Json& value, std::string_view key);

}  // namespace quillfen::self_service
