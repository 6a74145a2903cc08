/*
 * Asks the service whether a newer client is offered and turns each answer into log lines and a
 * choice about asking again. update_check_tick makes one request and sorts the reply.
 * run_update_checks repeats it, with a pause supplied by the caller, until a tick returns Never.
 * update_check_loop supplies the real sleep.
 */
#include "downgrade/update_check.h"

#include <thread>

#include "core/hardware.h"
#include "device_auth.h"
#include "log.h"
#include "version.h"

namespace quillfen::downgrade {

NextCheck update_check_tick() {
  // Taken anew for every request: a login made since the last check may have cached the identity.
  const std::string hardware_id = hardware::fingerprint_or_compute(hardware::load_cached_fingerprint()).id;
  const auto answer = device_auth::device_get(hardware_id, kCheckPath, {{"ver", std::string(kVersion)}});
  // A transport failure logs its cause first, then the same line a bad status gives.
  if (!answer) {
    log::warn(kTarget, "[downgrade] authed request failed: {}", answer.error());
    log::warn(kTarget, "[downgrade] 服务端无响应, 跳过本次检查");
    return NextCheck::AfterInterval;
  }
  if (!cloud::is_success(answer->status)) {
    log::warn(kTarget, "[downgrade] 服务端无响应, 跳过本次检查");
    return NextCheck::AfterInterval;
  }
  const auto response = json::read<UpdateCheckResponse>(answer->body);
  if (!response) {
    log::error(kTarget, "[downgrade] 检查失败: {}", response.error());
    return NextCheck::AfterInterval;
  }
  // Only a readable answer saying no update exists stops the checks for good; every other outcome
  // asks again later.
  if (!response->update_available) {
    log::info(kTarget, "[downgrade] 已是最新 v{}", kVersion);
    return NextCheck::Never;
  }
  // An update announced without its details is handled like an answer that could not be used.
  if (!response->info) return NextCheck::AfterInterval;

  const UpdateInfo& info = *response->info;
  log::info(kTarget, "[downgrade] 发现新版本: {} → {}, mandatory={}, rollout={}%", kVersion, info.latest,
            info.mandatory, static_cast<unsigned>(info.rollout_pct));
  // None of the three branches downloads or installs anything; each only logs, and all of them
  // lead to AfterInterval.
  if (info.mandatory) {
    log::warn(kTarget, "[downgrade] 强制升级 (V1.0 mock: 写日志, Sprint 5.7.x 真实下载)");
  } else if (response->in_rollout) {
    log::info(kTarget, "[downgrade] 在灰度范围内, 静默下载 (V1.0 mock)");
  } else {
    log::info(kTarget, "[downgrade] 不在灰度范围, 等待下次检查");
  }
  return NextCheck::AfterInterval;
}

void run_update_checks(const std::function<void()>& pause) {
  log::info(kTarget, "[downgrade] 自我进化检查启动, 当前 v{}", kVersion);
  while (update_check_tick() == NextCheck::AfterInterval) pause();
}

void update_check_loop([[maybe_unused]] const shell::AppHandle& app) {
  run_update_checks([] { std::this_thread::sleep_for(kCheckInterval); });
}

}  // namespace quillfen::downgrade
