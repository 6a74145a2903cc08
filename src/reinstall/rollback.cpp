#include "reinstall/rollback.h"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log.h"
#include "platform/platform.h"
#include "reinstall/ids.h"

namespace quillfen::reinstall::rollback {

namespace {

// What went wrong with one `reagentc` run, in the words of the step's message; none when it exited 0.
std::optional<std::string> run_reagentc(const std::vector<std::string>& arguments) {
  const std::string command = fmt::format("reagentc {}", fmt::join(arguments, " "));
  const auto ran = platform::host().run(platform::RunRequest{
      .program = "reagentc",
      .arguments = arguments,
      .time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kReagentcTimeLimit),
  });
  if (!ran) {
    if (ran.error().stopped_at_limit) {
      return fmt::format("{} 超过 {} 秒未结束，已停止", command, kReagentcTimeLimit.count());
    }
    return fmt::format("{} 无法运行（{}）", command, ran.error().text);
  }
  if (ran->exit_code != 0) return fmt::format("{} 执行失败（退出码 {}）", command, ran->exit_code);
  return std::nullopt;
}

}  // namespace

StepOutcome create_rollback_point(ReinstallContext& context) {
  log::info(kTarget, "[reinstall] step 4.5: rollback point");
  const std::string id = new_uuid();
  for (const auto& arguments : {std::vector<std::string>{"/enable"},
                                std::vector<std::string>{"/setreimage", "/path", std::string(kRecoveryImageFolder)}}) {
    if (auto problem = run_reagentc(arguments)) {
      log::warn(kTarget, "[reinstall] rollback point not created: {}", *problem);
      return {false, fmt::format("回滚点创建失败：{}，Windows 恢复环境未就绪", *problem)};
    }
  }
  context.rollback_id = id;
  return {true, fmt::format("回滚点已创建：{}", id)};
}

}  // namespace quillfen::reinstall::rollback
