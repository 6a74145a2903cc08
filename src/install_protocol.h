#pragma once

// The user agreement: the local record that the user accepted it (protocol_acceptance.json), the check
// made once at start-up, and the report of an acceptance to the cloud.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace quillfen::install_protocol {

inline constexpr std::string_view kTarget = "quillfen_client::install_protocol";
inline constexpr std::string_view kAcceptanceFile = "protocol_acceptance.json";
// The agreement version this build requires; a record of any other version asks the user again.
inline constexpr std::string_view kRequiredVersion = "v1.7";

struct ProtocolAcceptance {
  std::string version;
  std::int64_t accepted_at = 0;
  std::string hardware_id;
  std::uint32_t duration_read_secs = 0;
  bool scrolled_to_bottom = false;

  bool operator==(const ProtocolAcceptance&) const = default;
};

constexpr auto json_record(const ProtocolAcceptance*) {
  using P = ProtocolAcceptance;
  return json::record<P>("ProtocolAcceptance", json::required("version", &P::version),
                         json::required("accepted_at", &P::accepted_at), json::required("hardware_id", &P::hardware_id),
                         json::required("duration_read_secs", &P::duration_read_secs),
                         json::required("scrolled_to_bottom", &P::scrolled_to_bottom));
}

// Why no valid acceptance results from loading or storing the record.
struct ProtocolError {
  enum class Kind { NotAccepted, VersionMismatch, Corrupt, NoDataDir, Io };

  Kind kind = Kind::NotAccepted;
  std::string detail;  // VersionMismatch: the stored version; Io: the system's error message

  static ProtocolError version_mismatch(std::string found) { return {Kind::VersionMismatch, std::move(found)}; }
  static ProtocolError io(std::string message) { return {Kind::Io, std::move(message)}; }

  // The text the user and the log see.
  std::string text() const;

  bool operator==(const ProtocolError&) const = default;
};

// The cloud's word on the current agreement version, passed on to the interface as it is.
struct ProtocolVersionCheck {
  std::string current_version;
  std::string server_version;
  bool requires_reaccept = false;
  std::optional<std::string> changes_summary;
};

constexpr auto json_record(const ProtocolVersionCheck*) {
  using P = ProtocolVersionCheck;
  return json::record<P>("ProtocolVersionCheck", json::required("current_version", &P::current_version),
                         json::required("server_version", &P::server_version),
                         json::required("requires_reaccept", &P::requires_reaccept),
                         json::optional("changes_summary", &P::changes_summary));
}

// Where the record lives; none when the data folder cannot be located.
std::optional<std::filesystem::path> protocol_acceptance_path();

// The stored acceptance when it is readable and of the required version.
std::expected<ProtocolAcceptance, ProtocolError> load_protocol_acceptance();

// Logs whether the user has accepted; the error's text when not. Never stops start-up.
std::expected<void, std::string> check_protocol_on_startup();

// Whether a valid acceptance is stored.
bool check_install_protocol();

// Stores an acceptance of the required version, made now, replacing any earlier record whole.
std::expected<void, ProtocolError> save_protocol_acceptance(std::string_view hardware_id, std::uint32_t duration_sec,
                                                            bool scrolled_to_bottom);

// Tells the cloud, with the device token of `hardware_id`'s login, that the agreement was accepted now.
std::expected<void, std::string> report_protocol_acceptance(std::string_view hardware_id, std::uint32_t duration_sec,
                                                            bool scrolled_to_bottom);

// Asks the cloud, without a token, which agreement version is current.
std::expected<ProtocolVersionCheck, std::string> check_protocol_version();

}  // namespace quillfen::install_protocol
