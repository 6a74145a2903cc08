/*
 * Sends one heartbeat per tick: it computes the fingerprint, posts the app version and OS text
 * under the device token, then acts on the answer's acl, locate_ping and incoming_transfer fields
 * before fetching pending sends. A process-wide Announced record, guarded by its mutex, remembers
 * which incoming transfers a page heard and the pending-send text last emitted. With it, a tick
 * emits only what is new, changed or went unheard. The locate sound runs on a detached thread, so
 * the tick does not wait for it.
 */
#include "core/heartbeat.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acl.h"
#include "core/hardware.h"
#include "device_auth.h"
#include "linkage/transfers.h"
#include "log.h"
#include "platform/platform.h"
#include "version.h"

namespace quillfen::heartbeat {

namespace {

// What the interface has been told this run: the transfers announced, each with what heard it, and the
// pending-send list last sent.
struct Announced {
  std::mutex lock;
  // Entries are only added or updated here, never removed, and they are looked up by task id with
  // a linear search.
  std::vector<std::pair<std::string, shell::Hearing>> incoming_transfers;
  std::string pending_send_json;
};

// Under the lock: the transfer announced with this task id, if any.
auto find_announced(Announced& state, const std::string& task_id) {
  // The projection compares each pair's first member, the task id, with the argument.
  return std::ranges::find(state.incoming_transfers, task_id, &std::pair<std::string, shell::Hearing>::first);
}

Announced& announced() {
  static Announced state;
  return state;
}

cloud::Json request_body(const hardware::HardwareFingerprint& fingerprint) {
  // For example, {"app_version": kVersion, "os_info": "11 (22631)"}.
  return cloud::Json{{"app_version", kVersion}, {"os_info", hardware::os_info(fingerprint.raw_components)}};
}

void answer_locate_ping(const shell::AppHandle& app) {
  log::info(kTarget, "[heartbeat] 收到远程呼叫（locate_ping）");
  app.show_main_window();
  app.emit("locate-ping", nullptr);
  try {
    // Constructing a std::thread throws system_error when no thread can start. Catching it keeps
    // the ping answered, since the window is already shown and the event emitted.
    std::thread(play_locate_sound).detach();
  } catch (const std::system_error& error) {
    log::debug(kTarget, "[heartbeat] locate sound not started: {}", error.what());
  }
}

void announce_incoming_transfer(const shell::AppHandle& app, const cloud::Json& value) {
  // A value in neither accepted form is logged and skipped; the rest of the tick goes on.
  auto transfer = json::read_document_either_form<linkage::IncomingTransfer>(value);
  if (!transfer) {
    log::warn(kTarget, "[heartbeat] incoming_transfer 解析失败: {}", transfer.error());
    return;
  }
  auto& state = announced();
  {
    const std::scoped_lock guard(state.lock);
    const auto known = find_announced(state, transfer->task_id);
    // A transfer still heard stops here, while a known one no longer heard falls through and is
    // emitted again.
    if (known != state.incoming_transfers.end() && known->second.still_heard()) return;
  }
  log::info(kTarget, "[heartbeat] 待接收互传任务 task={} root={} files={} bytes={}", transfer->task_id,
            transfer->root_label, transfer->file_count, transfer->total_bytes);
  // Counts as announced only while a page that heard it is still shown: emitted while no page listens (the
  // window still loading, say), or heard by a page that a load then replaced, it is announced again at the
  // next heartbeat that carries it.
  shell::Hearing heard = app.emit_heard("incoming-transfer", json::write(*transfer));
  // The lock is retaken only after the emit, so emitting never happens under it; the entry is then
  // updated or added.
  const std::scoped_lock guard(state.lock);
  if (const auto known = find_announced(state, transfer->task_id); known != state.incoming_transfers.end()) {
    known->second = std::move(heard);
  } else {
    state.incoming_transfers.emplace_back(transfer->task_id, std::move(heard));
  }
}

void announce_pending_sends(const shell::AppHandle& app, std::string_view hardware_id) {
  auto tasks = linkage::fetch_pending_sends(hardware_id);
  if (!tasks) {
    // A failed fetch leaves the last sent text unchanged, so the next successful fetch is compared
    // against it.
    log::debug(kTarget, "[heartbeat] pending-send 拉取失败（跳过）: {}", tasks.error());
    return;
  }
  {
    std::string text = linkage::pending_sends_to_json(*tasks);
    auto& state = announced();
    const std::scoped_lock guard(state.lock);
    // An identical serialized list emits nothing, while a change to an empty list is still
    // emitted, though without the log line.
    if (text == state.pending_send_json) return;
    state.pending_send_json = std::move(text);
  }
  if (!tasks->empty()) log::info(kTarget, "[heartbeat] 待发送互传任务 {} 个", tasks->size());
  app.emit("pending-send", json::write(*tasks));
}

}  // namespace

std::expected<void, std::string> heartbeat_tick(const shell::AppHandle& app) {
  const auto fingerprint = hardware::compute_fingerprint();
  auto answer = device_auth::device_post(fingerprint.id, kHeartbeatPath, request_body(fingerprint));
  // Login and transport errors pass through as they are, and a non-success status becomes
  // "status=…".
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) {
    return std::unexpected(fmt::format("status={}", cloud::status_text(answer->status)));
  }
  log::debug(kTarget, "[heartbeat] ok");
  // An unreadable body becomes a null value, which is not an object, so only the pending sends
  // below run.
  const cloud::Json body = json::read<cloud::Json>(answer->body).value_or(cloud::Json());

  if (body.is_object()) {
    if (const auto acl = body.find("acl"); acl != body.end()) acl::apply_heartbeat_acl(*acl);
    // Only the boolean true asks: a text "true" or a 1 does not.
    if (const auto ping = body.find("locate_ping"); ping != body.end() && ping->is_boolean() && ping->get<bool>()) {
      answer_locate_ping(app);
    }
    if (const auto transfer = body.find("incoming_transfer"); transfer != body.end()) {
      announce_incoming_transfer(app, *transfer);
    }
  }
  // This runs even when the body was not an object.
  announce_pending_sends(app, fingerprint.id);
  return {};
}

void play_locate_sound() {
  const platform::RunRequest request{
      .program = "powershell",
      .arguments = {"-NoProfile", "-NonInteractive", "-Command",
                    "1..3 | ForEach-Object { (New-Object Media.SoundPlayer "
                    "'C:\\Windows\\Media\\Windows Notify System Generic.wav').PlaySync() }"},
      .time_limit = kLocateSoundLimit,
  };
  // A failed or timed-out player is logged only at debug level.
  if (auto played = platform::host().run(request); !played) {
    log::debug(kTarget, "[heartbeat] locate sound not played: {}", played.error().text);
  }
}

void heartbeat_loop(const shell::AppHandle& app) {
  log::info(kTarget, "[heartbeat] thread started, interval={}s", kInterval.count());
  // Failures are logged and the loop continues, so a failing tick never stops the thread.
  if (auto ticked = heartbeat_tick(app); !ticked) log::debug(kTarget, "[heartbeat] first tick failed: {}", ticked.error());
  while (true) {
    // The sleep follows each tick, so ticks are spaced by the interval plus the time the tick
    // took.
    std::this_thread::sleep_for(kInterval);
    if (auto ticked = heartbeat_tick(app); !ticked) log::debug(kTarget, "[heartbeat] tick failed: {}", ticked.error());
  }
}

}  // namespace quillfen::heartbeat
