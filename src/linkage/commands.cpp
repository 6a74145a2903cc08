/*
 * Carries out the device-linkage commands that the interface calls. It lists the account's devices
 * with fingerprints computed locally, announces a transfer only after the folder passes the same
 * local checks the sender applies, posts task actions, and reads or writes the linkage switches.
 * json_answer turns every cloud reply into JSON or error text. Settings requests use the account
 * token when a device id is given and the device token when it is not. add_linkage_commands
 * registers both kinds of command. Inline commands answer at once. Send and receive are threaded:
 * prepare checks the arguments, work runs on its own thread, and hold takes a TransferClaim keyed
 * by direction and task id.
 */
#include "linkage/commands.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "device_auth.h"
#include "linkage/crypto.h"
#include "linkage/keypair.h"
#include "linkage/transfer.h"
#include "linkage/transfers.h"
#include "log.h"
#include "self_service.h"

namespace quillfen::linkage {

namespace {

constexpr std::string_view kSettingsPath = "/api/home/device/linkage-settings";
constexpr std::string_view kNotADirectory = "所选路径不是目录";

// The error_code overload never throws, so a path that cannot be checked counts as not a
// directory.
bool is_directory(std::string_view dir) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(dir), error);
}

// Three failures are checked in order: the transport error, a non-success status turned into the
// server's error text, and a body that is not valid JSON. Only a successful, readable answer gives
// its JSON.
std::expected<cloud::Json, std::string> json_answer(std::expected<cloud::Response, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  auto body = json::read<cloud::Json>(answer->body);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::move(*body);
}

// PUT with the device token: one forced renewal and resend after a 401.
std::expected<cloud::Response, std::string> device_put(std::string_view hardware_id, std::string_view path,
                                                       const cloud::Json& body) {
  // The body is written in compact form. The URL joins the API base and the path, and device_send
  // also gets the method and path on their own.
  cloud::Request request{.method = "PUT",
                         .url = cloud::api_base() + std::string(path),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = json::compact(body)};
  return device_auth::device_send(hardware_id, "PUT", path, request);
}

// The task's claim, held by the transfer's thread until it ends.
std::expected<ui::ThreadHold, std::string> claim_of(const std::string& key) {
  // An error from TransferClaim::take is passed on, so the command does not start. The shared
  // pointer keeps the claim alive as long as any copy of the hold exists.
  auto claim = TransferClaim::take(key);
  if (!claim) return std::unexpected(std::move(claim.error()));
  return std::make_shared<TransferClaim>(std::move(*claim));
}

}  // namespace

std::expected<std::vector<LinkageDevice>, std::string> list_linkage_devices(std::string_view hardware_id) {
  auto body = json_answer(self_service::account_get(hardware_id, kDevicesPath));
  if (!body) return std::unexpected(std::move(body.error()));
  // A body that is not an object is treated like one without `devices`, so both give the same
  // missing-field message.
  const auto member = body->is_object() ? body->find("devices") : body->end();
  if (member == body->end()) return std::unexpected(std::string("设备列表解析失败: missing field `devices`"));
  auto devices = json::read_document<std::vector<LinkageDevice>>(*member);
  if (!devices) return std::unexpected(fmt::format("设备列表解析失败: {}", devices.error()));
  // Fingerprints sent by the service are cleared and computed again from linkage_pubkey. A device
  // without a key ends up with neither fingerprint.
  for (auto& device : *devices) {
    device.pubkey_fingerprint.reset();
    device.pubkey_fingerprint_long.reset();
    if (device.linkage_pubkey) {
      device.pubkey_fingerprint = linkage_pubkey_fingerprint(*device.linkage_pubkey);
      device.pubkey_fingerprint_long = linkage_pubkey_fingerprint_long(*device.linkage_pubkey);
    }
  }
  return std::move(*devices);
}

std::expected<cloud::Json, std::string> create_transfer(std::string_view hardware_id, std::string_view target_device_id,
                                                        std::string_view dir, std::size_t max_manifest_chunk) {
  // The checks run in this order, and each one can end the call: directory, walk, empty result,
  // names the receiver would refuse, chunk 0 size, and finally the signed-in device. A folder that
  // holds only empty subfolders walks to no files and is refused as empty.
  if (!is_directory(dir)) return std::unexpected(std::string(kNotADirectory));
  auto files = walk_folder(std::filesystem::path(dir));
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->empty()) return std::unexpected(std::string("目录里没有可传文件"));
  if (auto named = check_names_to_send(std::filesystem::path(dir), *files); !named) return std::unexpected(named.error());
  const std::string root_label = root_label_of(std::filesystem::path(dir));
  if (auto fits = check_manifest_chunk_size(root_label, *files, max_manifest_chunk); !fits) {
    return std::unexpected(fits.error());
  }
  // The total adds up the walked sizes. For example, files of 10 and 20 bytes give total_bytes 30
  // and file_count 2.
  std::uint64_t total = 0;
  for (const auto& file : *files) total += file.size;
  const auto device_id = self_service::current_device_id(hardware_id);
  // No current device id is taken to mean this machine is not signed in and bound, so nothing is
  // sent.
  if (!device_id) return std::unexpected(std::string("未登录，请先登录绑定本机"));
  cloud::Json body = {{"file_count", files->size()},
                      {"root_label", root_label},
                      {"source_device_id", *device_id},
                      {"target_device_id", target_device_id},
                      {"total_bytes", total}};
  return json_answer(self_service::account_post_json(hardware_id, "/api/v1/me/linkage/transfers", body));
}

std::expected<void, std::string> post_transfer_action(std::string_view hardware_id, std::string_view task_id,
                                                      std::string_view action) {
  // The task id is percent-encoded so that a slash or question mark in it stays inside its own
  // path segment. The action is inserted exactly as given.
  const auto path = fmt::format("/api/v1/me/linkage/transfers/{}/{}", cloud::percent_encode(task_id), action);
  // The request carries an empty JSON object. Once the status is a success, the answer body is
  // ignored.
  auto answer = cloud::successful(self_service::account_post_json(hardware_id, path, cloud::Json::object()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<cloud::Json, std::string> get_linkage_settings(std::string_view hardware_id,
                                                             const std::optional<std::string>& device_id) {
  // With a device id, the account token reads that device's settings through a query parameter.
  // Without one, the device token reads this machine's own settings.
  if (device_id) {
    return json_answer(self_service::account_get(
        hardware_id, fmt::format("{}?device_id={}", kSettingsPath, cloud::percent_encode(*device_id))));
  }
  return json_answer(device_auth::device_get(hardware_id, kSettingsPath, {}));
}

std::expected<cloud::Json, std::string> put_linkage_settings(std::string_view hardware_id,
                                                             const std::optional<std::string>& device_id,
                                                             const LinkageSwitches& switches) {
  // Only the switches that were given appear in the body. With only ring set to false the body is
  // {"ring":false}; with none it is {}.
  cloud::Json body = cloud::Json::object();
  if (switches.location) body["location"] = *switches.location;
  if (switches.ring) body["ring"] = *switches.ring;
  if (switches.transfer) body["transfer"] = *switches.transfer;
  // This mirrors get_linkage_settings: the account token with a device id, and this device's token
  // through device_put without one.
  if (device_id) {
    return json_answer(self_service::account_put_json(
        hardware_id, fmt::format("{}?device_id={}", kSettingsPath, cloud::percent_encode(*device_id)), body));
  }
  return json_answer(device_put(hardware_id, kSettingsPath, body));
}

void add_linkage_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Json;
  using ui::Result;
  using Inline = const shell::AppHandle&;
  bodies.add_inline("linkage_status", [](const Args&, Inline) -> Result { return linkage_status(); });
  bodies.add_inline("linkage_enable", [](const Args&, Inline) -> Result {
    return ui::answer_of(linkage_enable(self_service::current_hardware_id()));
  });
  // Send is threaded. prepare checks the arguments and answers null at once. work runs the
  // transfer on its own thread with a copy of the arguments. hold claims "send:" plus the task id
  // for as long as that thread runs.
  bodies.add_thread("linkage_send",
                    {.prepare = [](const Args& args) -> Result {
                       // The task id is trimmed here, in work and in hold alike, so all three see
                       // the same id. targetPubkey is passed on untrimmed.
                       const std::string task_id = trimmed(args.text("taskId"));
                       if (task_id.empty()) return std::unexpected(std::string("请填写任务 ID（从 Portal 互传任务详情复制）"));
                       // A folder path that is not a directory is refused here, before any thread
                       // or claim is made.
                       if (!is_directory(args.text("dir"))) return std::unexpected(std::string(kNotADirectory));
                       return Json(nullptr);
                     },
                     .work = [](Args args, shell::AppHandle app) {
                       send_transfer(app, {trimmed(args.text("taskId")), std::filesystem::path(args.text("dir")),
                                           args.text("targetPubkey")});
                     },
                     .hold = [](const Args& args) { return claim_of("send:" + trimmed(args.text("taskId"))); }});
  // Receive differs from send: the save folder only has to be non-empty after trimming, not
  // already exist. Its claim key starts with "recv:", so a send and a receive of the same task id
  // never share one claim.
  bodies.add_thread("linkage_receive",
                    {.prepare = [](const Args& args) -> Result {
                       const std::string task_id = trimmed(args.text("taskId"));
                       if (task_id.empty()) return std::unexpected(std::string("任务 ID 为空"));
                       if (trimmed(args.text("saveDir")).empty()) return std::unexpected(std::string("请选择保存目录"));
                       return Json(nullptr);
                     },
                     .work = [](Args args, shell::AppHandle app) {
                       receive_transfer(app, {trimmed(args.text("taskId")), std::filesystem::path(args.text("saveDir"))});
                     },
                     .hold = [](const Args& args) { return claim_of("recv:" + trimmed(args.text("taskId"))); }});
  bodies.add_inline("linkage_pending_send", [](const Args&, Inline) -> Result {
    auto tasks = fetch_pending_sends(self_service::current_hardware_id());
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    // The tasks are written to JSON only after the fetch succeeds; a failed fetch passes its error
    // text on unchanged.
    return json::write(*tasks);
  });
  bodies.add_inline("linkage_list_devices", [](const Args&, Inline) -> Result {
    auto devices = list_linkage_devices(self_service::current_hardware_id());
    if (!devices) return std::unexpected(std::move(devices.error()));
    return json::write(*devices);
  });
  bodies.add_inline("linkage_create_transfer", [](const Args& args, Inline) -> Result {
    return ui::answer_of(create_transfer(self_service::current_hardware_id(), args.text("targetDeviceId"), args.text("dir"),
                                         kMaxManifestChunk));
  });
  // This registers linkage_accept, linkage_reject and linkage_abort. Each `action` views a string
  // literal, so the copy each lambda captures stays valid for the life of the program.
  for (const std::string_view action : {"accept", "reject", "abort"}) {
    bodies.add_inline(fmt::format("linkage_{}", action), [action](const Args& args, Inline) -> Result {
      return ui::answer_of(post_transfer_action(self_service::current_hardware_id(), args.text("taskId"), action));
    });
  }
  bodies.add_inline("get_linkage_settings", [](const Args& args, Inline) -> Result {
    return ui::answer_of(get_linkage_settings(self_service::current_hardware_id(), args.optional_text("deviceId")));
  });
  // A switch that optional_boolean gives as empty stays out of the request body, so it is left
  // unchanged rather than set to false.
  bodies.add_inline("put_linkage_settings", [](const Args& args, Inline) -> Result {
    return ui::answer_of(put_linkage_settings(
        self_service::current_hardware_id(), args.optional_text("deviceId"),
        {args.optional_boolean("location"), args.optional_boolean("ring"), args.optional_boolean("transfer")}));
  });
}

}  // namespace quillfen::linkage
