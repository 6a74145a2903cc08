#include "device_auth.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "encoding.h"
#include "log.h"
#include "platform/platform.h"
#include "state_file.h"

namespace quillfen::device_auth {

namespace {

constexpr std::string_view kTarget = "quillfen_client::device_auth";
constexpr std::int64_t kSecondsPerDay = 86400;

// Tokens at rest: the hex text of the sealed token; an empty token stays empty.
std::expected<std::string, std::string> seal(const std::string& token) {
  if (token.empty()) return std::string();
  auto sealed = platform::host().protect(token);
  if (!sealed) return std::unexpected(sealed.error());
  return encoding::to_hex(*sealed);
}

// A value that is not a sealed token is an older plain one and is taken as it is. A sealed one must open:
// its text is never a token, so sending it would only leak it.
std::expected<std::string, std::string> open(const std::string& stored) {
  if (stored.empty()) return stored;
  const auto bytes = encoding::from_hex(stored);
  if (!bytes) return stored;
  auto token = platform::host().unprotect(*bytes);
  if (token) return std::move(*token);
  if (token.error().sealed) return std::unexpected(std::move(token.error().text));
  return stored;
}

std::int64_t remaining(std::int64_t expires_at, std::int64_t now) {
  std::int64_t left = 0;
  if (__builtin_sub_overflow(expires_at, now, &left)) {
    return expires_at > now ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return left;
}

std::int64_t days_to_seconds(std::int64_t days) {
  std::int64_t seconds = 0;
  if (days <= 0) return 0;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &seconds)) return std::numeric_limits<std::int64_t>::max();
  return seconds;
}

// Saves a renewed login; the new token is used even when it could not be kept.
void save_renewed(const StoredCredentials& credentials) {
  if (auto saved = save_credentials(credentials); !saved) {
    log::warn(kTarget, "[device_auth] credentials not saved: {}", saved.error());
  }
}

// The stored login and the generation it belongs to, read together.
struct Snapshot {
  std::optional<StoredCredentials> credentials;
  std::uint64_t generation = 0;
};

Snapshot snapshot(std::string_view hardware_id) {
  const std::scoped_lock guard(credentials_lock());
  return Snapshot{load_credentials(hardware_id), login_generation()};
}

// What one renewal of a device token came to.
struct RenewalOutcome {
  std::optional<std::string> token;  // the token to use now
  std::string error;                 // why there is none, when the renewal failed
  bool postponed = false;            // an early renewal not tried: the last one of this token failed a moment ago
  bool login_changed = false;        // the login it began from is gone or replaced; nothing was written
};

// One renewal in flight, whose outcome everyone who needs the same token renewed meanwhile waits for.
struct Flight {
  bool landed = false;
  RenewalOutcome outcome;
};

struct Flights {
  std::mutex lock;
  std::condition_variable landed;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> running;  // by the token being renewed
  // The token whose last renewal failed, and when an early renewal of it may be tried again.
  std::string failed_token;
  std::int64_t early_retry_at = 0;
};

Flights& flights() {
  static Flights all;
  return all;
}

void forget_failed_renewal() {
  auto& all = flights();
  const std::scoped_lock guard(all.lock);
  all.failed_token.clear();
}

// The pause belongs to the token whose renewal failed: a save that keeps that token keeps the pause.
void forget_failed_renewal_unless(std::string_view device_token) {
  auto& all = flights();
  const std::scoped_lock guard(all.lock);
  if (all.failed_token != device_token) all.failed_token.clear();
}

bool early_renewal_postponed(Flights& all, std::string_view token) {
  return !all.failed_token.empty() && all.failed_token == token && now_secs() < all.early_retry_at;
}

// Lands its flight when it goes, with a failure unless an outcome was given, so no waiter is left behind.
class Landing {
 public:
  Landing(std::shared_ptr<Flight> flight, std::string token) : flight_(std::move(flight)), token_(std::move(token)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() {
    auto& all = flights();
    {
      const std::scoped_lock guard(all.lock);
      if (!outcome_.token && !outcome_.login_changed) {
        all.failed_token = token_;
        all.early_retry_at = expiry_after(now_secs(), kEarlyRenewalRetrySeconds);
      }
      flight_->outcome = std::move(outcome_);
      flight_->landed = true;
      all.running.erase(token_);
    }
    all.landed.notify_all();
  }
  void set(RenewalOutcome outcome) { outcome_ = std::move(outcome); }

 private:
  std::shared_ptr<Flight> flight_;
  std::string token_;
  RenewalOutcome outcome_{.error = "refresh interrupted"};
};

// The renewal itself: the service is asked with no lock held, and the answer is stored only over the
// login it began from.
RenewalOutcome renew_and_store(std::string_view hardware_id, const std::string& token, std::uint64_t generation) {
  {
    const std::scoped_lock guard(credentials_lock());
    const auto stored = load_credentials(hardware_id);
    if (!stored || login_generation() != generation) return {.login_changed = true};
    // A renewal that landed just before this one began has replaced the token already.
    if (stored->device_token != token) return {.token = stored->device_token};
  }
  auto renewed = refresh_device_token(token);
  if (!renewed) return {.error = std::move(renewed.error())};

  const std::scoped_lock guard(credentials_lock());
  auto stored = load_credentials(hardware_id);
  if (!stored || login_generation() != generation || stored->device_token != token) {
    log::info(kTarget, "[device_auth] the login changed while its device token was renewed; the new token is not stored");
    return {.login_changed = true};
  }
  stored->device_token = renewed->device_token;
  stored->expires_at = expiry_after(now_secs(), days_to_seconds(renewed->expires_in_days));
  save_renewed(*stored);
  return {.token = std::move(renewed->device_token)};
}

// Renews `token` once for all who need it: joins the renewal of it that is running, or runs one.
RenewalOutcome renew_once(std::string_view hardware_id, const std::string& token, std::uint64_t generation,
                          bool early) {
  auto& all = flights();
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock guard(all.lock);
    if (const auto running = all.running.find(token); running != all.running.end()) {
      flight = running->second;
      all.landed.wait(guard, [&flight] { return flight->landed; });
      return flight->outcome;
    }
    if (early && early_renewal_postponed(all, token)) return {.postponed = true};
    flight = std::make_shared<Flight>();
    all.running.emplace(token, flight);
  }
  Landing landing(flight, token);
  auto outcome = renew_and_store(hardware_id, token, generation);
  landing.set(outcome);
  return outcome;
}

// The stored token as it is now, without a renewal.
std::expected<std::string, std::string> stored_device_token(std::string_view hardware_id) {
  auto now_stored = snapshot(hardware_id).credentials;
  if (!now_stored) return std::unexpected(std::string(kNotLoggedIn));
  if (remaining(now_stored->expires_at, now_secs()) <= 0) return std::unexpected(std::string(kDeviceTokenExpired));
  return std::move(now_stored->device_token);
}

// Deletes the stored login. The caller holds the credentials lock.
void remove_stored_login() {
  if (const auto path = credentials_path()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
  next_login_generation();
  forget_failed_renewal();
}

void log_cleared() { log::info(kTarget, "[device_auth] logged out, local credentials cleared"); }

}  // namespace

std::mutex& credentials_lock() {
  static std::mutex lock;
  return lock;
}

namespace {
std::atomic<std::uint64_t>& generation_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}
}  // namespace

std::uint64_t login_generation() { return generation_count().load(); }
void next_login_generation() { generation_count().fetch_add(1); }

std::optional<std::filesystem::path> credentials_path() {
  auto folder = state_file::data_folder_path();
  if (!folder) return std::nullopt;
  return *folder / kCredentialsFile;
}

std::int64_t now_secs() { return platform::host().now_unix(); }

std::int64_t expiry_after(std::int64_t now, std::int64_t seconds) {
  if (seconds <= 0) return now;
  std::int64_t at = 0;
  if (__builtin_add_overflow(now, seconds, &at)) return std::numeric_limits<std::int64_t>::max();
  return at;
}

std::optional<StoredCredentials> load_credentials(std::string_view hardware_id) {
  const auto text = state_file::read(kCredentialsFile);
  if (!text) return std::nullopt;
  auto credentials = json::read<StoredCredentials>(*text);
  if (!credentials) {
    state_file::warn_unreadable(kCredentialsFile, credentials.error());
    return std::nullopt;
  }
  if (credentials->hardware_id != hardware_id) {
    log::warn(kTarget, "[device_auth] stored credentials hardware mismatch, discarding");
    return std::nullopt;
  }
  auto account_token = open(credentials->account_token);
  auto device_token = open(credentials->device_token);
  if (!account_token || !device_token) {
    // The file is kept: should the key come back, so does the login.
    state_file::warn_unreadable(kCredentialsFile, fmt::format("its sealed tokens do not open: {}",
                                                              account_token ? device_token.error() : account_token.error()));
    return std::nullopt;
  }
  state_file::mark_readable(kCredentialsFile);
  credentials->account_token = std::move(*account_token);
  credentials->device_token = std::move(*device_token);
  return std::move(*credentials);
}

std::expected<void, std::string> save_credentials(const StoredCredentials& credentials) {
  StoredCredentials at_rest = credentials;
  auto account_token = seal(credentials.account_token);
  if (!account_token) return std::unexpected(fmt::format("cannot protect the account token: {}", account_token.error()));
  auto device_token = seal(credentials.device_token);
  if (!device_token) return std::unexpected(fmt::format("cannot protect the device token: {}", device_token.error()));
  at_rest.account_token = std::move(*account_token);
  at_rest.device_token = std::move(*device_token);
  if (auto written = state_file::write(kCredentialsFile, json::write_pretty(at_rest)); !written) return written;
  // A login written with another device token starts without the pause after a failed renewal.
  forget_failed_renewal_unless(credentials.device_token);
  log::info(kTarget, "[device_auth] credentials cached, device_token expires_at={}", credentials.expires_at);
  return {};
}

void clear_credentials() {
  {
    const std::scoped_lock guard(credentials_lock());
    remove_stored_login();
  }
  log_cleared();
}

std::expected<std::string, std::string> current_device_token(std::string_view hardware_id) {
  auto [credentials, generation] = snapshot(hardware_id);
  if (!credentials) return std::unexpected(std::string(kNotLoggedIn));
  const std::int64_t left = remaining(credentials->expires_at, now_secs());
  if (left > kRenewalWindowSeconds) return std::move(credentials->device_token);
  if (left <= 0) return std::unexpected(std::string(kDeviceTokenExpired));
  {
    auto& all = flights();
    const std::scoped_lock guard(all.lock);
    if (early_renewal_postponed(all, credentials->device_token)) return std::move(credentials->device_token);
  }

  log::info(kTarget, "[device_auth] device_token 临期（剩余 {}s），尝试 refresh", left);
  auto outcome = renew_once(hardware_id, credentials->device_token, generation, true);
  if (outcome.token) return std::move(*outcome.token);
  if (!outcome.login_changed && !outcome.postponed) {
    log::warn(kTarget, "[device_auth] refresh failed: {}, 暂用旧 token", outcome.error);
  }
  // The old token only while its login is still stored: a logout or a login made while the renewal ran
  // decides what is sent.
  return stored_device_token(hardware_id);
}

std::optional<std::string> force_refresh_device_token(std::string_view hardware_id, std::string_view rejected_token) {
  auto [credentials, generation] = snapshot(hardware_id);
  if (!credentials) return std::nullopt;
  // Another request renewed the token after this one was sent: use that, do not renew it away.
  if (credentials->device_token != rejected_token) return std::move(credentials->device_token);

  auto outcome = renew_once(hardware_id, credentials->device_token, generation, false);
  if (outcome.token) return std::move(outcome.token);
  if (outcome.login_changed) {
    // A login stored since is used as a renewal by another request would be; a logout leaves none.
    auto now_stored = snapshot(hardware_id).credentials;
    if (now_stored && now_stored->device_token != rejected_token) return std::move(now_stored->device_token);
    return std::nullopt;
  }
  log::warn(kTarget, "[device_auth] 401 后 refresh failed: {}", outcome.error);
  return std::nullopt;
}

std::expected<DeviceTokenRenewal, std::string> refresh_device_token(std::string_view device_token) {
  auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());
  auto answer = client->send(cloud::Request{.method = "POST",
                                            .url = cloud::api_base() + "/api/home/device/refresh",
                                            .bearer = std::string(device_token)});
  if (!answer) return std::unexpected(answer.error());
  if (!cloud::is_success(answer->status)) {
    return std::unexpected(fmt::format("refresh returned {}", cloud::status_text(answer->status)));
  }
  auto decoded = json::read<RefreshResponse>(answer->body);
  if (!decoded) {
    log::debug(kTarget, "[device_auth] refresh answer unreadable: {}", decoded.error());
    return std::unexpected(std::string(cloud::kDecodeError));
  }
  return DeviceTokenRenewal{std::move(decoded->device_token), decoded->expires_in_days};
}

std::expected<std::string, std::string> valid_account_token(std::string_view hardware_id) {
  std::int64_t expired_at = 0;
  {
    const std::scoped_lock guard(credentials_lock());
    auto credentials = load_credentials(hardware_id);
    if (!credentials) return std::unexpected(std::string(kNotLoggedIn));
    if (now_secs() < credentials->account_token_expires_at) return credentials->account_token;
    expired_at = credentials->account_token_expires_at;
  }
  log::info(kTarget, "[device_auth] account_token 已过期（expires_at={}），尝试用 device_token 刷新", expired_at);
  return refresh_account_token(hardware_id);
}

std::expected<std::string, std::string> refresh_account_token(std::string_view hardware_id) {
  auto [started_from, generation] = snapshot(hardware_id);
  if (!started_from) return std::unexpected(std::string(kNotLoggedIn));
  const std::string device_token = std::move(started_from->device_token);
  const std::string device_id = std::move(started_from->device_id);

  auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());
  auto answer = client->send(cloud::Request{.method = "POST",
                                            .url = cloud::api_base() + "/api/v1/identity/account/refresh",
                                            .bearer = device_token});
  if (!answer) return std::unexpected(fmt::format("网络错误: {}", answer.error()));
  if (!cloud::is_success(answer->status)) {
    const std::string reason = cloud::server_error_text(*answer);
    log::warn(kTarget, "[device_auth] account_token 刷新失败（device_token 可能失效/设备已解绑）: {}", reason);
    return std::unexpected(fmt::format("账号凭证已过期且无法自动续期，请重新用手机号 + 验证码登录（{}）", reason));
  }
  auto decoded = json::read<AccountRefreshResponse>(answer->body);
  if (!decoded) {
    log::debug(kTarget, "[device_auth] account refresh answer unreadable: {}", decoded.error());
    return std::unexpected(std::string(cloud::kDecodeError));
  }

  bool login_replaced = false;
  {
    const std::scoped_lock guard(credentials_lock());
    // Written and used only for the login it was renewed for: not after a logout, nor for a login made since.
    auto credentials = load_credentials(hardware_id);
    if (!credentials) return std::unexpected(std::string(kNotLoggedIn));
    if (login_generation() == generation && credentials->device_id == device_id) {
      credentials->account_id = decoded->account_id;
      credentials->account_token = decoded->account_token;
      credentials->account_token_expires_at = expiry_after(now_secs(), decoded->expires_in);
      save_renewed(*credentials);
      log::info(kTarget, "[device_auth] account_token 已刷新，expires_at={}", credentials->account_token_expires_at);
    } else {
      login_replaced = true;
    }
  }
  // A login made meanwhile answers with its own account token.
  if (login_replaced) return valid_account_token(hardware_id);
  return std::move(decoded->account_token);
}

LoginState login_state(std::string_view hardware_id) {
  const std::scoped_lock guard(credentials_lock());
  const auto credentials = load_credentials(hardware_id);
  if (!credentials) return {};
  const std::int64_t left = remaining(credentials->expires_at, now_secs());
  if (left <= 0) return {};
  return LoginState{.logged_in = true,
                    .account_id = credentials->account_id,
                    .device_id = credentials->device_id,
                    .token_remaining_sec = left,
                    .managed = credentials->managed};
}

std::string current_account_type(std::string_view hardware_id) {
  const std::scoped_lock guard(credentials_lock());
  const auto credentials = load_credentials(hardware_id);
  return account_type_or_home(credentials ? credentials->account_type : std::nullopt);
}

std::string account_type_or_home(const std::optional<std::string>& account_type) {
  return account_type && *account_type == "business" ? "business" : "home";
}

std::expected<cloud::Response, std::string> device_send(std::string_view hardware_id, std::string_view method,
                                                       std::string_view path, cloud::Request& request,
                                                       const cloud::HttpClient& limits) {
  auto client = cloud::http_client(limits);
  if (!client) return std::unexpected(client.error());
  auto token = current_device_token(hardware_id);
  if (!token) return std::unexpected(token.error());

  request.bearer = *token;
  auto first = client->send(request);
  if (!first || first->status != 401) return first;

  log::warn(kTarget, "[device_auth] {} {} 401, 尝试 refresh 重试一次", method, path);
  const auto renewed = force_refresh_device_token(hardware_id, *token);
  if (!renewed) return first;
  request.bearer = *renewed;
  auto second = client->send(request);
  if (second) logout_if_still_unauthorized(path, second->status, hardware_id, *renewed);
  return second;
}

std::expected<cloud::Response, std::string> device_post(std::string_view hardware_id, std::string_view path,
                                                        const cloud::Json& body) {
  cloud::Request request{.method = "POST",
                         .url = cloud::api_base() + std::string(path),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = json::compact(body)};
  return device_send(hardware_id, "POST", path, request);
}

std::expected<cloud::Response, std::string> device_get(std::string_view hardware_id, std::string_view path,
                                                       const cloud::Pairs& query, const cloud::HttpClient& limits) {
  cloud::Request request{.method = "GET", .url = cloud::api_base() + std::string(path) + cloud::form_query(query)};
  return device_send(hardware_id, "GET", path, request, limits);
}

void logout_if_still_unauthorized(std::string_view path, long status, std::string_view hardware_id,
                                  std::string_view sent_token) {
  if (status != 401) return;
  {
    const std::scoped_lock guard(credentials_lock());
    const auto stored = load_credentials(hardware_id);
    if (stored && stored->device_token != sent_token) return;
    log::warn(kTarget, "[device_auth] {} 401 after refresh retry, token dead（已解绑/失效），清除本地凭证", path);
    remove_stored_login();
  }
  log_cleared();
}

}  // namespace quillfen::device_auth
