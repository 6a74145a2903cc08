/*
 * Keeps the user's acceptance of the agreement as a JSON record in the data folder and tells the
 * cloud about it. load_protocol_acceptance reads the record through the state-file layer and sorts
 * each failure into a ProtocolError kind. check_protocol_on_startup and check_install_protocol
 * build on that load: the first only logs and returns text, the second returns a yes or no.
 * save_protocol_acceptance creates the folder and writes a fresh record stamped with
 * kRequiredVersion and the current time. report_protocol_acceptance posts the same facts through
 * device_auth::device_post, and check_protocol_version asks the cloud, with a plain GET, which
 * version is current.
 */
#include "install_protocol.h"

#include <system_error>

#include <fmt/format.h>

#include "cloud_client.h"
#include "device_auth.h"
#include "log.h"
#include "state_file.h"

namespace quillfen::install_protocol {

namespace {

constexpr std::string_view kAcceptPath = "/api/home/protocol/accept";
constexpr std::string_view kCurrentPath = "/api/home/protocol/current";

// Builds the error text for a non-success HTTP status; both cloud calls use it, so their failures
// are worded the same way.
std::string server_returned(long status) { return fmt::format("server returned {}", cloud::status_text(status)); }

}  // namespace

// Maps each kind to the text shown to the user and the log; VersionMismatch and Io also include
// detail, which holds the stored version or the system's message.
std::string ProtocolError::text() const {
  switch (kind) {
    case Kind::NotAccepted: return "用户未同意协议";
    case Kind::VersionMismatch: return fmt::format("协议版本 {} 不符合当前要求 {}", detail, kRequiredVersion);
    case Kind::Corrupt: return "本地协议记录损坏";
    case Kind::NoDataDir: return "无法找到本地数据目录";
    case Kind::Io: return fmt::format("IO 错误：{}", detail);
  }
  // Reached only when kind holds a value outside the enumerators; it falls back to the
  // corrupt-record text.
  return "本地协议记录损坏";
}

// Joins the data folder with kAcceptanceFile; save uses the parent of this path to create the
// folder, and load uses the path to tell an absent file from a damaged one.
std::optional<std::filesystem::path> protocol_acceptance_path() {
  auto folder = state_file::data_folder_path();
  if (!folder) return std::nullopt;
  return *folder / kAcceptanceFile;
}

std::expected<ProtocolAcceptance, ProtocolError> load_protocol_acceptance() {
  const auto path = protocol_acceptance_path();
  if (!path) return std::unexpected(ProtocolError{ProtocolError::Kind::NoDataDir});

  // The state-file layer answers nothing both for a missing file and for one it cannot use (a folder,
  // a device, an oversized or undecodable file); only the first means the user has not accepted yet.
  auto record = state_file::read_record<ProtocolAcceptance>(kAcceptanceFile);
  if (!record) {
    std::error_code error;
    // The error_code overload keeps exists from throwing; when the check itself fails (error is
    // set), the file's state is unknown, so the result is Corrupt, not NotAccepted.
    if (!std::filesystem::exists(*path, error) && !error) {
      return std::unexpected(ProtocolError{ProtocolError::Kind::NotAccepted});
    }
    return std::unexpected(ProtocolError{ProtocolError::Kind::Corrupt});
  }
  // A well-formed record of another version, e.g. "v1.6" while kRequiredVersion is "v1.7", gives
  // VersionMismatch carrying "v1.6", so the user is asked again.
  if (record->version != kRequiredVersion) {
    return std::unexpected(ProtocolError::version_mismatch(std::move(record->version)));
  }
  return std::move(*record);
}

std::expected<void, std::string> check_protocol_on_startup() {
  const auto loaded = load_protocol_acceptance();
  if (loaded) {
    log::info(kTarget, "[install_protocol] accepted at {}, version={}", loaded->accepted_at, loaded->version);
    return {};
  }
  // The caller gets the same kind of result for every failure kind, the error's text; only the log
  // line differs, with a short notice for NotAccepted and the full text otherwise.
  if (loaded.error().kind == ProtocolError::Kind::NotAccepted) {
    log::warn(kTarget, "[install_protocol] user has not accepted, will prompt");
  } else {
    log::warn(kTarget, "[install_protocol] check failed: {}", loaded.error().text());
  }
  return std::unexpected(loaded.error().text());
}

// True only when the load succeeds; a missing file, a damaged record, another version and a
// missing data folder all give false.
bool check_install_protocol() { return load_protocol_acceptance().has_value(); }

std::expected<void, ProtocolError> save_protocol_acceptance(std::string_view hardware_id, std::uint32_t duration_sec,
                                                            bool scrolled_to_bottom) {
  // version is always kRequiredVersion, so a record saved here passes the version check on the
  // next load; accepted_at is read from device_auth::now_secs.
  const ProtocolAcceptance record{.version = std::string(kRequiredVersion),
                                  .accepted_at = device_auth::now_secs(),
                                  .hardware_id = std::string(hardware_id),
                                  .duration_read_secs = duration_sec,
                                  .scrolled_to_bottom = scrolled_to_bottom};

  const auto path = protocol_acceptance_path();
  if (!path) return std::unexpected(ProtocolError{ProtocolError::Kind::NoDataDir});
  std::error_code error;
  // The data folder may not exist on first run; create_directories also succeeds when it already
  // exists, and any failure becomes an Io error with the system's message.
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(ProtocolError::io(error.message()));

  // The record is written as pretty JSON under the bare file name, not the path computed above;
  // the write's error text becomes the Io detail.
  if (auto written = state_file::write(kAcceptanceFile, json::write_pretty(record)); !written) {
    return std::unexpected(ProtocolError::io(std::move(written.error())));
  }
  log::info(kTarget, "[install_protocol] acceptance of {} recorded, read for {}s", record.version, duration_sec);
  return {};
}

std::expected<void, std::string> report_protocol_acceptance(std::string_view hardware_id, std::uint32_t duration_sec,
                                                            bool scrolled_to_bottom) {
  // accepted_at is a fresh now_secs reading, separate from the one save stores, so the two
  // timestamps can differ.
  const cloud::Json body = {{"accepted_at", device_auth::now_secs()},
                            {"duration_sec", duration_sec},
                            {"hardware_id", hardware_id},
                            {"scrolled_to_bottom", scrolled_to_bottom}};
  auto answer = device_auth::device_post(hardware_id, kAcceptPath, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A transport failure passes its own text through, while a reply that arrives with a non-success
  // status becomes "server returned …".
  if (!cloud::is_success(answer->status)) return std::unexpected(server_returned(answer->status));
  return {};
}

std::expected<ProtocolVersionCheck, std::string> check_protocol_version() {
  auto client = cloud::http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  // The URL is cloud::api_base followed by kCurrentPath, and the request goes through a plain
  // client that attaches no device token.
  auto answer = client->send(cloud::Request{.method = "GET", .url = cloud::api_base() + std::string(kCurrentPath)});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) return std::unexpected(server_returned(answer->status));
  auto decoded = json::read<ProtocolVersionCheck>(answer->body);
  // The decode error reaches only the debug log; callers get the fixed cloud::kDecodeError text.
  if (!decoded) {
    log::debug(kTarget, "[install_protocol] current version answer unreadable: {}", decoded.error());
    return std::unexpected(std::string(cloud::kDecodeError));
  }
  return std::move(*decoded);
}

}  // namespace quillfen::install_protocol
