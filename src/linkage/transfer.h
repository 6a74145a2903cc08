#pragma once

// Sending a folder to another device of the account and receiving one, chunk by chunk through the cloud
// service, with progress reported after every chunk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "linkage/crypto.h"
#include "linkage/transfers.h"
#include "shell/bridge.h"

namespace quillfen::linkage {

using ProgressSink = std::function<void(const TransferProgress&)>;

inline constexpr std::string_view kDevicesPath = "/api/v1/me/devices";
inline constexpr int kChunkZeroAttempts = 480;
inline constexpr std::chrono::seconds kChunkZeroPause{15};

std::string chunk_path(std::string_view task_id, std::uint64_t chunk);

// POSTs one sealed chunk with the device token (one renewal and resend after a 401). `sealed` is sent
// without a copy and handed back unchanged. The request fails when nothing moves for `stall_limit`, and
// otherwise takes as long as the chunk's size needs on a slow line (cloud::transfer_limits).
std::expected<void, std::string> upload_chunk(std::string_view hardware_id, std::string_view task_id,
                                              std::uint64_t chunk, std::string& sealed,
                                              std::chrono::milliseconds stall_limit = cloud::kStallLimit);

struct SendRequest {
  std::string task_id;  // trimmed
  std::filesystem::path folder;
  std::string target_pubkey;  // trimmed here
  std::size_t max_manifest_chunk = kMaxManifestChunk;
  std::chrono::milliseconds stall_limit = cloud::kStallLimit;  // for every chunk's request
};

// The whole send; progress "running" events go to `progress`; the answer is the manifest hash sent.
std::expected<std::string, std::string> run_send(std::string_view hardware_id, const SendRequest& request,
                                                 const ProgressSink& progress);

// The steps of a receive's writer that come straight after its check that the folders it writes into still
// stand at their paths.
enum class CheckedStep { CreatePart, RenamePart, RemovePart };

struct ReceiveRequest {
  std::string task_id;  // trimmed
  std::filesystem::path save_dir;
  std::chrono::milliseconds chunk_zero_pause = kChunkZeroPause;
  // The tag in this receive's temporary file names, 16 lowercase hex characters; drawn at random when none.
  std::optional<std::string> part_tag;
  std::size_t max_manifest_chunk = kMaxManifestChunk;
  std::chrono::milliseconds stall_limit = cloud::kStallLimit;  // for every chunk's request
  // Called between that check and its step, so that a test can change the folders just then.
  std::function<void(CheckedStep)> after_check;
  // The longest name, in bytes, that the folders written into take; what their file system says when none
  // (a test stands in for a small one with it).
  std::optional<std::size_t> max_name_bytes;
};

// The whole receive; the answer is the destination folder. A file takes its final name once it arrived
// whole and matched its hash; on failure what this receive created and had not verified is removed. While
// it writes, the receive holds its destination folder: another receive into the same folder, one inside
// it or one around it is refused at once.
std::expected<std::filesystem::path, std::string> run_receive(std::string_view hardware_id,
                                                              const ReceiveRequest& request,
                                                              const ProgressSink& progress);

// Thread bodies: run, log and emit the final event, an exception included. The task's claim is held by the
// command that starts the thread and dropped when the thread ends.
void send_transfer(const shell::AppHandle& app, SendRequest request);
void receive_transfer(const shell::AppHandle& app, ReceiveRequest request);

std::string trimmed(std::string_view text);

}  // namespace quillfen::linkage
