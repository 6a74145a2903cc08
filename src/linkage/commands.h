#pragma once

// The commands of the device linkage: the key pair, sending and receiving, the account-side transfer
// tasks and the linkage switches.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client.h"
#include "json/record.h"
#include "ui/command_bodies.h"

namespace quillfen::linkage {

// One device of the account as the transfer page sees it. The fingerprints are ours, never the service's.
struct LinkageDevice {
  std::string device_id;
  std::optional<std::string> device_name;
  std::string carrier;
  std::string status;
  std::optional<std::string> linkage_pubkey;
  std::optional<std::string> pubkey_fingerprint;       // 4 characters, kept for older pages
  std::optional<std::string> pubkey_fingerprint_long;  // 16 characters, what people compare
};

constexpr auto json_record(const LinkageDevice*) {
  using D = LinkageDevice;
  return json::record<D>("LinkageDevice", json::required("device_id", &D::device_id),
                         json::optional("device_name", &D::device_name), json::defaulted("carrier", &D::carrier),
                         json::defaulted("status", &D::status), json::optional("linkage_pubkey", &D::linkage_pubkey),
                         json::optional("pubkey_fingerprint", &D::pubkey_fingerprint),
                         json::optional("pubkey_fingerprint_long", &D::pubkey_fingerprint_long));
}

std::expected<std::vector<LinkageDevice>, std::string> list_linkage_devices(std::string_view hardware_id);

// Announces a transfer of `dir` to `target_device_id`; the folder is walked, not read. A folder the sender
// would refuse for the size of its chunk 0 (over `max_manifest_chunk`) is refused here, before any request.
std::expected<cloud::Json, std::string> create_transfer(std::string_view hardware_id, std::string_view target_device_id,
                                                        std::string_view dir, std::size_t max_manifest_chunk);

// POST /api/v1/me/linkage/transfers/{task}/{action} with the account token.
std::expected<void, std::string> post_transfer_action(std::string_view hardware_id, std::string_view task_id,
                                                      std::string_view action);

std::expected<cloud::Json, std::string> get_linkage_settings(std::string_view hardware_id,
                                                             const std::optional<std::string>& device_id);
struct LinkageSwitches {
  std::optional<bool> location;
  std::optional<bool> ring;
  std::optional<bool> transfer;
};
std::expected<cloud::Json, std::string> put_linkage_settings(std::string_view hardware_id,
                                                             const std::optional<std::string>& device_id,
                                                             const LinkageSwitches& switches);

void add_linkage_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::linkage
