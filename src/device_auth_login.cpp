// Login by SMS code and binding, the owner's appeal, pairing with a family member's account, rebinding,
// unbinding and the start-up pass over the stored login.

#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/hardware.h"
#include "device_auth.h"
#include "json/record.h"
#include "log.h"
#include "platform/platform.h"
#include "self_service.h"

namespace quillfen::device_auth {

namespace {

constexpr std::string_view kTarget = "quillfen_client::device_auth";
constexpr std::int64_t kSecondsPerDay = 86400;
// Used by phone_prefix: only this many characters of a phone number reach the log, and the rest is
// shown as "****".
constexpr std::size_t kShownPhoneCharacters = 3;

constexpr std::string_view kCaptchaIncomplete = "图形验证码响应不完整";
constexpr std::string_view kPairIncomplete = "配对响应不完整";
constexpr std::string_view kApprovalIncomplete = "配对批准响应不完整";

// Used when save_credentials fails after a login, a pairing or a rebind. The save error is put
// inside the user-facing text, so the reason is shown to the user and not only logged.
std::string not_saved_text(std::string_view reason) {
  return fmt::format("登录信息未能保存到本机，请检查数据目录的磁盘空间与权限后重试（{}）", reason);
}

// Describes one request for send_plain. method defaults to GET. query is appended to the path
// through cloud::form_query. bearer is passed to the request as given.
struct PlainRequest {
  std::string method = "GET";
  std::string path;
  std::optional<cloud::Json> body;
  std::optional<std::string> bearer;
  cloud::Pairs query;
};

// One exchange with no resend: the client's own text when it cannot be built, "网络错误: …" when
// nothing comes back; the answer otherwise, whatever its status.
std::expected<cloud::Response, std::string> send_plain(const PlainRequest& plain) {
  // A client is built for each call. If it cannot be built, its error text is returned unchanged,
  // with no network prefix.
  auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());
  cloud::Request request{.method = plain.method,
                         .url = cloud::api_base() + plain.path + cloud::form_query(plain.query),
                         .bearer = plain.bearer};
  // The JSON content type is set only when a body is present. A GET without a body therefore sends
  // no Content-Type header.
  if (plain.body) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::compact(*plain.body);
  }
  auto answer = client->send(request);
  // Only a transport failure gets the "网络错误" prefix. Any answer that arrives, even a 4xx or 5xx,
  // is returned as a success here.
  if (!answer) return std::unexpected(fmt::format("网络错误: {}", answer.error()));
  return answer;
}

// The answer when it is 2xx, else the service's error text.
std::expected<cloud::Response, std::string> send_expecting_success(const PlainRequest& plain) {
  auto answer = send_plain(plain);
  // A client or network error passes through unchanged. An answer that did arrive but is not 2xx
  // is turned into the service's own error text.
  if (answer && !cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  return answer;
}

// The text member `key`, empty when it is missing or not a string.
std::string text_member(const cloud::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The member `key` as a whole number not below zero; none when missing, negative, fractional or not a number.
std::optional<std::uint64_t> whole_member(const cloud::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  // The unsigned check is what rejects -1 and 2.5. The callers then use their default instead: for
  // example, a missing or negative expires_in_sec becomes 600 seconds in pair_create_session.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// now + days, held within the range of the type.
std::int64_t expiry_after_days(std::int64_t now, std::uint64_t days) {
  // kMaxDays is the largest day count whose seconds still fit in int64_t. Any larger count would
  // overflow the multiplication below, so it goes straight to the maximum. Within the range, 30
  // days gives 2592000 seconds, and expiry_after then clamps now plus that amount.
  constexpr auto kMaxDays = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kSecondsPerDay);
  if (days > kMaxDays) return std::numeric_limits<std::int64_t>::max();
  return expiry_after(now, static_cast<std::int64_t>(days) * kSecondsPerDay);
}

std::int64_t expiry_after_days(std::int64_t now, std::int64_t days) {
  // Signed counts, such as BindResponse::expires_in_days, come here. Zero or a negative count
  // gives an expiry of now, so the token is already at its end. A positive count is sent on to the
  // unsigned overload.
  return days <= 0 ? now : expiry_after_days(now, static_cast<std::uint64_t>(days));
}

// The platform may have no host-name function at all, or return a failure or an empty name. All
// three give none, and the callers then use "Unknown".
std::optional<std::string> host_name() {
  const auto& host = platform::host();
  if (!host.host_name) return std::nullopt;
  auto name = host.host_name();
  if (!name || name->empty()) return std::nullopt;
  return name;
}

// The id every machine without a readable board and processor would share.
bool is_placeholder_id(std::string_view hardware_id) {
  // The shared id is computed from the same fingerprint function that real machines use, fed with
  // the unknown-board and unknown-CPU values. A plain string comparison therefore catches it.
  return hardware_id == hardware::fingerprint_id(hardware::kUnknownMotherboard, hardware::kUnknownCpu);
}

// The hardware id the commands other than the login use, unless it is the shared placeholder.
std::expected<std::string, std::string> current_usable_hardware_id() {
  // Takes the id self_service currently uses, not a new fingerprint, so pairing and rebinding work
  // with the id the stored login is keyed by.
  std::string hardware_id = self_service::current_hardware_id();
  if (is_placeholder_id(hardware_id)) {
    log::warn(kTarget, "[device_auth] hardware identity is the shared placeholder, refused");
    return std::unexpected(std::string(kPlaceholderIdentityRefused));
  }
  return hardware_id;
}

// A fresh fingerprint's id, unless it is the shared placeholder.
std::expected<std::string, std::string> fresh_usable_hardware_id() {
  const auto fingerprint = hardware::compute_fingerprint();
  // Two checks guard the fresh fingerprint: the hardware layer's own placeholder flag, and
  // equality with the shared id. Either one refuses the login before the SMS code is spent.
  if (hardware::is_placeholder_identity(fingerprint) || is_placeholder_id(fingerprint.id)) {
    log::warn(kTarget, "[device_auth] hardware identity is the shared placeholder, refused");
    return std::unexpected(std::string(kPlaceholderIdentityRefused));
  }
  return fingerprint.id;
}

// The first characters of the phone number, whole UTF-8 sequences only.
std::string_view phone_prefix(std::string_view phone) {
  std::size_t shown = 0;
  std::size_t end = 0;
  while (end < phone.size()) {
    // A byte counts as the start of a character unless it has the form 10xxxxxx (a continuation
    // byte). The loop stops at the fourth start byte, so the third character keeps all its
    // continuation bytes. For example, "13812345678" gives "138". A phone of two characters is
    // returned whole, and an empty one gives an empty prefix.
    if ((static_cast<unsigned char>(phone[end]) & 0xC0) != 0x80) {
      if (shown == kShownPhoneCharacters) break;
      ++shown;
    }
    ++end;
  }
  return phone.substr(0, end);
}

std::uint64_t generation_now() {
  // The count may only be read under the credentials lock. The lock is not re-entrant, so a caller
  // must not already hold it.
  const std::scoped_lock guard(credentials_lock());
  return login_generation();
}

std::expected<LoginSummary, std::string> login_changed() {
  log::warn(kTarget, "[device_auth] the stored login changed while this login ran; it is not stored");
  return std::unexpected(std::string(kLoginChanged));
}

// Binds `hardware_id` with the new account token and replaces the stored login, unless a logout, login or
// pairing has come since `generation` was read.
std::expected<LoginSummary, std::string> bind_and_store(const SmsLoginResponse& login, std::string_view hardware_id,
                                                        std::uint64_t generation) {
  // The first check skips binding a login that has already been overtaken. It only saves a call to
  // the service; the decisive check is the one under the lock below.
  if (generation_now() != generation) return login_changed();
  auto bound = bind_device(login.account_token, hardware_id);
  if (!bound) return std::unexpected(bound.error());

  const std::scoped_lock guard(credentials_lock());
  // bind_device ran without the lock, so a logout, login or pairing may have raised the count in
  // the meantime. The lock is held from this check through the save and the increment, so nothing
  // can come between them.
  if (login_generation() != generation) return login_changed();
  // One now serves as the base for both expiries. The account token counts in seconds (7200 by
  // default) and the device token in days (30 by default).
  const std::int64_t now = now_secs();
  const StoredCredentials credentials{.account_id = login.account_id,
                                      .account_token = login.account_token,
                                      .account_token_expires_at = expiry_after(now, login.expires_in),
                                      .device_id = bound->device_id,
                                      .device_token = bound->device_token,
                                      .hardware_id = std::string(hardware_id),
                                      .expires_at = expiry_after_days(now, bound->expires_in_days),
                                      .managed = false,
                                      .account_type = login.account_type};
  // When the save fails, the count is left as it was, and the caller gets the user text with the
  // reason instead of a summary.
  if (auto saved = save_credentials(credentials); !saved) {
    log::warn(kTarget, "[device_auth] login not saved: {}", saved.error());
    return std::unexpected(not_saved_text(saved.error()));
  }
  // Raising the count after the save makes any login, pairing poll, account-type sync or rebind
  // that read the older count drop its result.
  next_login_generation();
  return LoginSummary{.account_id = login.account_id,
                      .device_id = bound->device_id,
                      .is_new_account = login.is_new_account,
                      .account_type = login.account_type};
}

}  // namespace

DeviceDescription describe_device() {
  // The OS text is collected again from the raw hardware components on each call, not cached.
  return DeviceDescription{.device_name = host_name().value_or(std::string(kUnknownDeviceText)),
                           .os_info = hardware::os_info(hardware::collect_raw_components().raw_components)};
}

std::string get_device_name() { return host_name().value_or(std::string(kUnknownDeviceText)); }

std::expected<Captcha, std::string> fetch_captcha() {
  // Sent with send_plain, so the status is not checked here. Members that are missing or not
  // strings read as empty, and either one being empty gives the incomplete text.
  auto answer = send_plain({.method = "GET", .path = "/api/v1/identity/captcha"});
  if (!answer) return std::unexpected(answer.error());
  auto body = cloud::response_json(*answer, "");
  if (!body) return std::unexpected(body.error());
  Captcha captcha{.captcha_id = text_member(*body, "captcha_id"), .svg = text_member(*body, "svg")};
  if (captcha.captcha_id.empty() || captcha.svg.empty()) return std::unexpected(std::string(kCaptchaIncomplete));
  return captcha;
}

std::expected<void, std::string> sms_send_code(std::string_view phone, std::string_view captcha_id,
                                               std::string_view captcha_code) {
  auto answer = send_expecting_success({.method = "POST",
                                        .path = "/api/v1/identity/sms/send",
                                        .body = cloud::Json{{"phone", phone},
                                                            {"captcha_id", captcha_id},
                                                            {"captcha_code", captcha_code}}});
  if (!answer) return std::unexpected(answer.error());
  // Logged only after the service accepted the request. The number appears as its first three
  // characters followed by "****".
  log::info(kTarget, "[device_auth] sms code sent to {}****", phone_prefix(phone));
  return {};
}

std::expected<SmsLoginResponse, std::string> sms_login(std::string_view phone, std::string_view code,
                                                       const std::optional<std::string>& account_type) {
  cloud::Json body{{"phone", phone}, {"code", code}};
  // The account type member is sent only when the caller gives one. Otherwise it is absent from
  // the body, not null.
  if (account_type) body["account_type"] = *account_type;
  auto answer = send_expecting_success({.method = "POST", .path = "/api/v1/identity/sms/login", .body = body});
  if (!answer) return std::unexpected(answer.error());
  auto login = json::read<SmsLoginResponse>(answer->body);
  // The reader's text could quote the answer, which holds the account token: it is not logged.
  if (!login) return std::unexpected(std::string(cloud::kDecodeError));
  return std::move(*login);
}

std::expected<BindResponse, std::string> bind_device(std::string_view account_token, std::string_view hardware_id) {
  // The host name and OS text are read before the request is built, so the bind sends the same
  // description as pairing and rebinding.
  const auto description = describe_device();
  auto answer = send_plain({.method = "POST",
                            .path = "/api/home/device/bind",
                            .body = cloud::Json{{"hardware_fingerprint", hardware_id},
                                                {"device_name", description.device_name},
                                                {"os_info", description.os_info}},
                            .bearer = std::string(account_token)});
  if (!answer) return std::unexpected(answer.error());
  // 409 is checked before the general success test. Otherwise it would become the service's text,
  // and callers could not compare it with kBindConflict.
  if (answer->status == 409) {
    log::warn(kTarget, "[device_auth] bind 409 DEVICE_BOUND_CONFLICT（设备已绑定其它账号）");
    return std::unexpected(std::string(kBindConflict));
  }
  if (!cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  auto bound = json::read<BindResponse>(answer->body);
  // The generic decode text is used for the same reason as in sms_login: the answer carries a
  // device token.
  if (!bound) return std::unexpected(std::string(cloud::kDecodeError));
  return std::move(*bound);
}

std::expected<LoginSummary, std::string> sms_login_and_bind(std::string_view phone, std::string_view code,
                                                            const std::optional<std::string>& account_type) {
  // The count is read before anything else. A logout, login or pairing at any point during the
  // hardware read, the SMS login or the bind then makes bind_and_store refuse to store.
  const std::uint64_t generation = generation_now();
  // Checked before the code is spent on a login that could never be bound.
  auto hardware_id = fresh_usable_hardware_id();
  if (!hardware_id) return std::unexpected(hardware_id.error());
  auto login = sms_login(phone, code, account_type);
  if (!login) return std::unexpected(login.error());
  // bind_and_store checks the count again, and finishes with the save and the new count.
  auto summary = bind_and_store(*login, *hardware_id, generation);
  if (!summary) return summary;
  log::info(kTarget, "[device_auth] login + bind ok, account={} device={}", summary->account_id, summary->device_id);
  return summary;
}

std::expected<LoginSummary, std::string> appeal_and_rebind(std::string_view phone, std::string_view code) {
  // Same order as sms_login_and_bind: the count first, then the fresh id, then the SMS login.
  const std::uint64_t generation = generation_now();
  auto hardware_id = fresh_usable_hardware_id();
  if (!hardware_id) return std::unexpected(hardware_id.error());
  auto login = sms_login(phone, code, std::nullopt);
  if (!login) return std::unexpected(login.error());
  // Checked again before the appeal, so a login already overtaken files no appeal with the
  // service.
  if (generation_now() != generation) return login_changed();

  auto appeal = send_plain({.method = "POST",
                            .path = "/api/v1/identity/unbind-appeal",
                            .body = cloud::Json{{"hardware_fingerprint", *hardware_id}, {"carrier", "pc"}},
                            .bearer = login->account_token});
  if (!appeal) return std::unexpected(appeal.error());
  // 404 and 409 let the rebind go ahead as if the appeal had been accepted. Any other status that
  // is not 2xx stops here with the service's text.
  if (!cloud::is_success(appeal->status) && appeal->status != 404 && appeal->status != 409) {
    return std::unexpected(cloud::server_error_text(*appeal));
  }
  log::info(kTarget, "[device_auth] unbind appeal done (status={}), rebinding", cloud::status_text(appeal->status));

  auto summary = bind_and_store(*login, *hardware_id, generation);
  if (!summary) return summary;
  log::info(kTarget, "[device_auth] appeal + rebind ok, account={} device={}", summary->account_id, summary->device_id);
  return summary;
}

std::string sync_account_type() {
  // The id comes from self_service, without the placeholder check the login commands make.
  const std::string hardware_id = self_service::current_hardware_id();
  // Each failure path below (no account token, no answer, a status that is not 2xx, an unreadable
  // body, a missing member) falls back to the type already stored.
  const auto stored_type = [&] { return current_account_type(hardware_id); };
  // Read before the service is asked, so that a login made during the request is not given this
  // account's type.
  const std::uint64_t generation = generation_now();

  auto token = valid_account_token(hardware_id);
  if (!token) return stored_type();
  auto answer = send_plain({.method = "GET", .path = "/api/v1/identity/me", .bearer = std::move(*token)});
  if (!answer || !cloud::is_success(answer->status)) return stored_type();
  const auto body = json::read<cloud::Json>(answer->body);
  // A member that is present but not a string is not a failure. It reaches account_type_or_home as
  // none.
  if (!body || !body->is_object() || !body->contains("account_type")) return stored_type();

  const auto& member = (*body)["account_type"];
  const std::string type =
      account_type_or_home(member.is_string() ? std::optional(member.get<std::string>()) : std::nullopt);
  {
    const std::scoped_lock guard(credentials_lock());
    // The type of the account asked about, not of a login made since.
    auto credentials = load_credentials(hardware_id);
    // A write happens only when a login is still stored, the count has not moved and the type
    // differs. An equal type causes no write, and a failed save is only logged; the fresh type is
    // returned either way.
    if (credentials && login_generation() == generation && credentials->account_type != type) {
      credentials->account_type = type;
      if (auto saved = save_credentials(*credentials); !saved) {
        log::warn(kTarget, "[device_auth] account type not saved: {}", saved.error());
      }
    }
  }
  return type;
}

void logout() { clear_credentials(); }

namespace {

// The login count each pairing code of this run was made under, by its poll token: a code pairs only over
// the login it was made for. Read and written under the credentials lock.
std::map<std::string, std::uint64_t, std::less<>>& pairing_codes() {
  // A function-local static, created on first use. It is shared by pair_create_session,
  // pairing_generation and pair_poll_status, and is touched only under the credentials lock.
  static std::map<std::string, std::uint64_t, std::less<>> codes;
  return codes;
}

// The login count a poll of `poll_token` is judged by: the one its code was made under, or, for a code this
// run did not make, the one as the poll starts.
std::uint64_t pairing_generation(std::string_view poll_token) {
  // A code from an earlier run is not in the map. The current count is used for it, so only a
  // change during this poll can refuse it.
  const std::scoped_lock guard(credentials_lock());
  const auto& codes = pairing_codes();
  const auto made = codes.find(poll_token);
  return made != codes.end() ? made->second : login_generation();
}

}  // namespace

std::expected<PairSession, std::string> pair_create_session() {
  // Read before the service is asked, so a login or logout while the code is being created also
  // makes its later polls fail.
  const std::uint64_t generation = generation_now();
  auto hardware_id = current_usable_hardware_id();
  if (!hardware_id) return std::unexpected(hardware_id.error());
  const auto description = describe_device();
  auto answer = send_expecting_success({.method = "POST",
                                        .path = "/api/home/device/pair",
                                        .body = cloud::Json{{"hardware_fingerprint", *hardware_id},
                                                            {"device_name", description.device_name},
                                                            {"os_info", description.os_info},
                                                            {"carrier", "pc"},
                                                            {"device_type", "pc"}}});
  if (!answer) return std::unexpected(answer.error());
  const auto body = json::read<cloud::Json>(answer->body);
  if (!body) return std::unexpected(std::string(cloud::kDecodeError));

  // A missing or unusable expires_in_sec becomes 600 seconds. A missing code or poll token is
  // refused below, because such a session could not be polled.
  PairSession session{.pair_code = text_member(*body, "pair_code"),
                      .poll_token = text_member(*body, "poll_token"),
                      .expires_in_sec = whole_member(*body, "expires_in_sec").value_or(kDefaultPairExpirySeconds)};
  if (session.pair_code.empty() || session.poll_token.empty()) return std::unexpected(std::string(kPairIncomplete));
  {
    const std::scoped_lock guard(credentials_lock());
    // insert_or_assign means a poll token the service repeats takes the count of the newer code.
    pairing_codes().insert_or_assign(session.poll_token, generation);
  }
  return session;
}

std::expected<PairPoll, std::string> pair_poll_status(std::string_view poll_token) {
  // Taken before the usable id is checked, so the count the code was made under is compared with
  // the current one below.
  const std::uint64_t generation = pairing_generation(poll_token);
  auto hardware_id = current_usable_hardware_id();
  if (!hardware_id) return std::unexpected(hardware_id.error());
  // The map entry keeps its old count. Once the count has moved, every later poll of this code
  // fails here without asking the service.
  if (generation_now() != generation) {
    log::warn(kTarget, "[device_auth] the stored login changed since this pairing code was made; its poll is refused");
    return std::unexpected(std::string(kPairingChanged));
  }
  auto answer = send_expecting_success({.method = "GET",
                                        .path = "/api/home/device/pair/status",
                                        .query = {{"poll_token", std::string(poll_token)}}});
  if (!answer) return std::unexpected(answer.error());
  const auto body = json::read<cloud::Json>(answer->body);
  if (!body) return std::unexpected(std::string(cloud::kDecodeError));

  std::string status = text_member(*body, "status");
  // A body that is not an object, or has no status string, counts as "pending" rather than an
  // empty status, so the caller keeps polling.
  if (!body->is_object() || !body->contains("status") || !(*body)["status"].is_string()) status = "pending";
  // Any status other than "approved" is returned as the service gave it, and the stored login is
  // not touched.
  if (status != "approved") return PairPoll{.status = status, .device_id = std::nullopt};

  const std::string device_id = text_member(*body, "device_id");
  const std::string device_token = text_member(*body, "device_token");
  // An approval is stored only with both an id and a token. Otherwise it fails with the
  // approval-incomplete text.
  if (device_id.empty() || device_token.empty()) return std::unexpected(std::string(kApprovalIncomplete));
  const auto days = whole_member(*body, "expires_in_days");
  {
    const std::scoped_lock guard(credentials_lock());
    // Not over a login, a logout or another pairing made since the code was made or while the service was asked.
    if (login_generation() != generation) {
      log::warn(kTarget, "[device_auth] the stored login changed while this pairing was polled; it is not stored");
      return std::unexpected(std::string(kPairingChanged));
    }
    const std::int64_t now = now_secs();
    // A managed login has no account. Its account id and account token are empty, and the account
    // expiry is 0, which valid_account_token and the rebind rely on when they refuse.
    const StoredCredentials credentials{
        .account_id = {},
        .account_token = {},
        .account_token_expires_at = 0,
        .device_id = device_id,
        .device_token = device_token,
        .hardware_id = *hardware_id,
        .expires_at = expiry_after_days(now, days.value_or(static_cast<std::uint64_t>(kDefaultDeviceTokenDays))),
        .managed = true,
        .account_type = std::nullopt};
    if (auto saved = save_credentials(credentials); !saved) {
      log::warn(kTarget, "[device_auth] pairing not saved: {}", saved.error());
      return std::unexpected(not_saved_text(saved.error()));
    }
    // After this, later polls of the same code find the raised count and are refused with
    // kPairingChanged, so one approval is stored only once.
    next_login_generation();
    log::info(kTarget, "[device_auth] pair approved, managed device={}", device_id);
  }
  return PairPoll{.status = status, .device_id = device_id};
}

std::expected<void, std::string> device_rebind() {
  auto hardware_id = current_usable_hardware_id();
  if (!hardware_id) return std::unexpected(hardware_id.error());
  // The count is read before the device id and the account token, so a later change stops the new
  // token from being stored.
  const std::uint64_t generation = generation_now();
  const auto device_id = self_service::current_device_id(*hardware_id);
  if (!device_id) return std::unexpected(std::string(kNotBound));
  auto token = valid_account_token(*hardware_id);
  // A managed login has no usable account token. It is refused here with its own text instead of
  // the service's.
  if (!token) return std::unexpected(std::string(kRebindNeedsAccount));

  const auto description = describe_device();
  auto answer = send_expecting_success({.method = "POST",
                                        .path = "/api/home/device/rebind",
                                        .body = cloud::Json{{"device_id", *device_id},
                                                            {"hardware_fingerprint", *hardware_id},
                                                            {"device_name", description.device_name},
                                                            {"os_info", description.os_info}},
                                        .bearer = std::move(*token)});
  if (!answer) return std::unexpected(answer.error());

  const auto body = json::read<cloud::Json>(answer->body);
  // The new token is optional. When the body has none, or cannot be read, the rebind still
  // succeeds and the stored login keeps its old token.
  if (body && body->is_object() && body->contains("device_token") && (*body)["device_token"].is_string()) {
    const std::string device_token = (*body)["device_token"].get<std::string>();
    const std::scoped_lock guard(credentials_lock());
    // Only the login that was rebound takes the new token.
    auto credentials = load_credentials(*hardware_id);
    // All three conditions must hold: the login still exists, the count is unchanged and the
    // device id is the one rebound. Otherwise the new token is dropped without error.
    if (credentials && login_generation() == generation && credentials->device_id == *device_id) {
      const auto days = whole_member(*body, "expires_in_days");
      credentials->device_token = device_token;
      // The expiry is counted from the moment of saving. Missing or unusable days give 30.
      credentials->expires_at =
          expiry_after_days(now_secs(), days.value_or(static_cast<std::uint64_t>(kDefaultDeviceTokenDays)));
      if (auto saved = save_credentials(*credentials); !saved) {
        log::warn(kTarget, "[device_auth] rebound device token not saved: {}", saved.error());
        return std::unexpected(not_saved_text(saved.error()));
      }
    }
  }
  log::info(kTarget, "[device_auth] device {} rebound to current fingerprint", *device_id);
  return {};
}

std::expected<void, std::string> device_unbind() {
  const std::string hardware_id = self_service::current_hardware_id();
  const auto device_id = self_service::current_device_id(hardware_id);
  if (!device_id) return std::unexpected(std::string(kNotBound));
  auto token = valid_account_token(hardware_id);
  if (!token) return std::unexpected(std::string(kUnbindNeedsAccount));

  auto answer = send_expecting_success({.method = "POST",
                                        .path = fmt::format("/api/v1/me/devices/{}/unbind", cloud::percent_encode(*device_id)),
                                        .bearer = std::move(*token)});
  if (!answer) return std::unexpected(answer.error());
  log::info(kTarget, "[device_auth] device {} unbound by user", *device_id);
  // The stored login is deleted only after the service accepted the unbind. Any failure above
  // leaves it in place.
  clear_credentials();
  return {};
}

void device_auth_bootstrap(std::string_view hardware_id) {
  bool stored = false;
  {
    const std::scoped_lock guard(credentials_lock());
    // The lock is released before current_device_token. That function takes the lock itself, and
    // the lock is not re-entrant.
    stored = load_credentials(hardware_id).has_value();
  }
  if (!stored) {
    log::info(kTarget, "[device_auth] 未登录，等待用户短信登录");
    return;
  }
  // When a renewal fails, current_device_token keeps the old token, so start-up only logs the
  // failure under the root target and goes on.
  if (auto token = current_device_token(hardware_id); !token) {
    log::warn(log::kRootTarget, "[device_auth] bootstrap failed: {}", token.error());
  }
}

}  // namespace quillfen::device_auth
