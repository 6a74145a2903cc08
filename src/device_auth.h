#pragma once

// The stored login of this computer (device and account tokens bound to the hardware id they were made
// for), the renewal of both tokens, and the requests made with the device token.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::device_auth {

inline constexpr std::string_view kCredentialsFile = "device_token.json";
inline constexpr std::int64_t kRenewalWindowSeconds = 604800;  // renew when seven days or less remain
inline constexpr std::string_view kNotLoggedIn = "未登录，请先用手机号 + 验证码登录";
inline constexpr std::string_view kDeviceTokenExpired = "设备凭证已过期，请重新用手机号 + 验证码登录";
// After a renewal of a token fails, the next renewal of it within the renewal window waits this long; the
// old token is used meanwhile. A token the service refused is renewed at once.
inline constexpr std::int64_t kEarlyRenewalRetrySeconds = 300;

struct StoredCredentials {
  std::string account_id;
  std::string account_token;
  std::int64_t account_token_expires_at = 0;
  std::string device_id;
  std::string device_token;
  std::string hardware_id;
  std::int64_t expires_at = 0;
  bool managed = false;
  std::optional<std::string> account_type;
};

constexpr auto json_record(const StoredCredentials*) {
  using S = StoredCredentials;
  return json::record<S>("StoredCredentials", json::required("account_id", &S::account_id),
                         json::required("account_token", &S::account_token),
                         json::required("account_token_expires_at", &S::account_token_expires_at),
                         json::required("device_id", &S::device_id), json::required("device_token", &S::device_token),
                         json::required("hardware_id", &S::hardware_id), json::required("expires_at", &S::expires_at),
                         json::defaulted("managed", &S::managed), json::optional("account_type", &S::account_type));
}

struct LoginState {
  bool logged_in = false;
  std::optional<std::string> account_id;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> token_remaining_sec;
  bool managed = false;
};

constexpr auto json_record(const LoginState*) {
  return json::record<LoginState>("LoginState", json::required("logged_in", &LoginState::logged_in),
                                  json::optional("account_id", &LoginState::account_id),
                                  json::optional("device_id", &LoginState::device_id),
                                  json::optional("token_remaining_sec", &LoginState::token_remaining_sec),
                                  json::required("managed", &LoginState::managed));
}

struct RefreshResponse {
  std::string device_token;
  std::int64_t expires_in_days = 30;
};

constexpr auto json_record(const RefreshResponse*) {
  return json::record<RefreshResponse>("RefreshResponse", json::required("device_token", &RefreshResponse::device_token),
                                       json::defaulted("expires_in_days", &RefreshResponse::expires_in_days));
}

struct AccountRefreshResponse {
  std::string account_id;
  std::string account_token;
  std::int64_t expires_in = 7200;
};

constexpr auto json_record(const AccountRefreshResponse*) {
  using A = AccountRefreshResponse;
  return json::record<A>("AccountRefreshResponse", json::required("account_id", &A::account_id),
                         json::required("account_token", &A::account_token),
                         json::defaulted("expires_in", &A::expires_in));
}

// The one process-wide lock over every read-modify-write of the stored login. Not re-entrant.
std::mutex& credentials_lock();

std::optional<std::filesystem::path> credentials_path();
std::int64_t now_secs();

// The caller holds the credentials lock for these two.
std::optional<StoredCredentials> load_credentials(std::string_view hardware_id);
// Writes the whole login with both tokens sealed; a failure is reported, and nothing is then logged as cached.
std::expected<void, std::string> save_credentials(const StoredCredentials& credentials);

void clear_credentials();

// Counts the logins, pairings and logouts of this run. Work that began under one count and waited on the
// service writes its result only while the count still stands. Read and raised under the credentials lock.
std::uint64_t login_generation();
void next_login_generation();

// The device token to send, renewed first when seven days or less remain (the old one is kept when the
// renewal fails, and for a while no new renewal of it is tried).
std::expected<std::string, std::string> current_device_token(std::string_view hardware_id);
// After the service refused `rejected_token`: a renewed token, or the stored one when another request
// has renewed it meanwhile; none when there is no login or the renewal fails.
// Neither holds the credentials lock while the service is asked. One renewal of a token runs at a time:
// whoever needs the same token renewed meanwhile waits for that renewal's outcome, and the renewal is
// stored only over the login it started from.
std::optional<std::string> force_refresh_device_token(std::string_view hardware_id, std::string_view rejected_token);

struct DeviceTokenRenewal {
  std::string device_token;
  std::int64_t expires_in_days = 30;
};
std::expected<DeviceTokenRenewal, std::string> refresh_device_token(std::string_view device_token);

std::expected<std::string, std::string> valid_account_token(std::string_view hardware_id);
std::expected<std::string, std::string> refresh_account_token(std::string_view hardware_id);

LoginState login_state(std::string_view hardware_id);
std::string current_account_type(std::string_view hardware_id);
std::string account_type_or_home(const std::optional<std::string>& account_type);

// Requests with the device token: one forced renewal and one resend after a 401; a second 401 deletes
// the stored login. The answer comes back whatever its status; the error is a token text or the
// client's own text. A GET may take other limits (a larger answer, a transfer's time limits) when its
// caller has its own.
std::expected<cloud::Response, std::string> device_post(std::string_view hardware_id, std::string_view path,
                                                        const cloud::Json& body);
std::expected<cloud::Response, std::string> device_get(std::string_view hardware_id, std::string_view path,
                                                       const cloud::Pairs& query, const cloud::HttpClient& limits = {});
// The exchange behind both, for a request its caller builds (another method, a body of its own): `method`
// names it in the log. `request` is left as sent, so its body can be taken back.
std::expected<cloud::Response, std::string> device_send(std::string_view hardware_id, std::string_view method,
                                                       std::string_view path, cloud::Request& request,
                                                       const cloud::HttpClient& limits = {});
// After a resend with a renewed token was refused too: deletes the login of `hardware_id` that the resend
// carried (`sent_token`); a login stored since, with another token, is kept.
void logout_if_still_unauthorized(std::string_view path, long status, std::string_view hardware_id,
                                  std::string_view sent_token);

// now + seconds, held within the range of the type and never before now.
std::int64_t expiry_after(std::int64_t now, std::int64_t seconds);


// ---- Login by SMS code, binding, pairing (device_auth_login.cpp) ----

inline constexpr std::string_view kBindConflict = "DEVICE_BOUND_CONFLICT";
inline constexpr std::string_view kNotBound = "未绑定或凭证已过期";
inline constexpr std::string_view kRebindNeedsAccount = "重绑需要账号登录态（托管设备请让主人在手机/Portal 上操作）";
inline constexpr std::string_view kUnbindNeedsAccount = "解绑需要账号登录态（托管设备请让主人在手机/Portal 上解绑）";
// A machine whose board and processor cannot be read has the identity every such machine shares; a
// binding made with it would bind all of them at once.
inline constexpr std::string_view kPlaceholderIdentityRefused =
    "无法读取本机主板与处理器标识，不能用它登录、绑定或配对（否则多台电脑会共用同一绑定），请检查硬件信息权限后重试";
// A login that finished after a logout, another login or a pairing: its result is not stored.
inline constexpr std::string_view kLoginChanged = "登录期间本机的登录状态已改变（已退出登录或已有其他登录），本次登录未保存，请重新登录";
// A pairing approved after a logout, a login or another pairing made since its code was made: its result is
// not stored, and every later poll of that code is refused with this text.
inline constexpr std::string_view kPairingChanged =
    "配对期间本机的登录状态已改变（已有其他登录或已退出登录），本次配对未保存；如仍要配对，请重新获取配对码";
inline constexpr std::string_view kUnknownDeviceText = "Unknown";
inline constexpr std::int64_t kDefaultDeviceTokenDays = 30;
inline constexpr std::uint64_t kDefaultPairExpirySeconds = 600;

struct Captcha {
  std::string captcha_id;
  std::string svg;
};

constexpr auto json_record(const Captcha*) {
  return json::record<Captcha>("Captcha", json::required("captcha_id", &Captcha::captcha_id),
                               json::required("svg", &Captcha::svg));
}

struct PairSession {
  std::string pair_code;
  std::string poll_token;
  std::uint64_t expires_in_sec = kDefaultPairExpirySeconds;
};

constexpr auto json_record(const PairSession*) {
  return json::record<PairSession>("PairSession", json::required("pair_code", &PairSession::pair_code),
                                   json::required("poll_token", &PairSession::poll_token),
                                   json::required("expires_in_sec", &PairSession::expires_in_sec));
}

struct PairPoll {
  std::string status;
  std::optional<std::string> device_id;  // only when approved
};

constexpr auto json_record(const PairPoll*) {
  return json::record<PairPoll>("PairPoll", json::required("status", &PairPoll::status),
                                json::optional("device_id", &PairPoll::device_id));
}

struct SmsLoginResponse {
  std::string account_token;
  std::string account_id;
  std::int64_t expires_in = 7200;
  bool is_new_account = false;
  std::optional<std::string> account_type;
};

constexpr auto json_record(const SmsLoginResponse*) {
  using S = SmsLoginResponse;
  return json::record<S>("SmsLoginResponse", json::required("account_token", &S::account_token),
                         json::required("account_id", &S::account_id), json::defaulted("expires_in", &S::expires_in),
                         json::defaulted("is_new_account", &S::is_new_account),
                         json::optional("account_type", &S::account_type));
}

struct BindResponse {
  std::string device_id;
  std::string device_token;
  std::int64_t expires_in_days = kDefaultDeviceTokenDays;
};

constexpr auto json_record(const BindResponse*) {
  return json::record<BindResponse>("BindResponse", json::required("device_id", &BindResponse::device_id),
                                    json::required("device_token", &BindResponse::device_token),
                                    json::defaulted("expires_in_days", &BindResponse::expires_in_days));
}

struct LoginSummary {
  std::string account_id;
  std::string device_id;
  bool is_new_account = false;
  std::optional<std::string> account_type;
};

constexpr auto json_record(const LoginSummary*) {
  using L = LoginSummary;
  return json::record<L>("LoginSummary", json::required("account_id", &L::account_id),
                         json::required("device_id", &L::device_id),
                         json::required("is_new_account", &L::is_new_account),
                         json::optional("account_type", &L::account_type));
}

// How the requests describe this computer to the service.
struct DeviceDescription {
  std::string device_name;  // the host name, or "Unknown"
  std::string os_info;      // "{major} ({build})", or "Unknown"
};
DeviceDescription describe_device();

// The computer's name as the requests send it; never fails.
std::string get_device_name();

std::expected<Captcha, std::string> fetch_captcha();
// The phone number reaches the log only as its first three characters.
std::expected<void, std::string> sms_send_code(std::string_view phone, std::string_view captcha_id,
                                               std::string_view captcha_code);

std::expected<SmsLoginResponse, std::string> sms_login(std::string_view phone, std::string_view code,
                                                       const std::optional<std::string>& account_type);
// A 409 gives exactly "DEVICE_BOUND_CONFLICT".
std::expected<BindResponse, std::string> bind_device(std::string_view account_token, std::string_view hardware_id);

// Both bind the id of a freshly computed fingerprint, with no lock held while the service is asked. A
// failure leaves the stored login as it was; a login that cannot be saved is a failure, and so is one
// that finds a logout, another login or a pairing made since it began (`kLoginChanged`).
std::expected<LoginSummary, std::string> sms_login_and_bind(std::string_view phone, std::string_view code,
                                                            const std::optional<std::string>& account_type);
std::expected<LoginSummary, std::string> appeal_and_rebind(std::string_view phone, std::string_view code);

// "business" or "home"; the stored type whenever the service cannot tell.
std::string sync_account_type();
void logout();

std::expected<PairSession, std::string> pair_create_session();
// Stores a managed login once the service reports the pairing approved, but only over the login the code was
// made under (for a code this run did not make, the login as the poll starts).
std::expected<PairPoll, std::string> pair_poll_status(std::string_view poll_token);

std::expected<void, std::string> device_rebind();
std::expected<void, std::string> device_unbind();

// The start-up pass: renews a stored device token that is close to its end, or notes that nobody is
// logged in.
void device_auth_bootstrap(std::string_view hardware_id);

}  // namespace quillfen::device_auth
