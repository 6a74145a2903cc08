/*
 * Implements the referral calls against the account service and offers them as two UI commands.
 * get_referral_mine sends an account GET with this computer's hardware id and reads the body as a
 * ReferralMine; bind_referral_code posts the code as a JSON object. In both, whatever error
 * cloud::successful reports is passed up unchanged, so the command shows the service's own failure
 * text.
 */
#include "referral.h"

#include <fmt/format.h>

#include "cloud_client.h"
#include "log.h"
#include "self_service.h"
#include "ui/command_bodies.h"

namespace quillfen::referral {

namespace {

constexpr std::string_view kMinePath = "/api/v1/billing/referral/mine";
constexpr std::string_view kBindPath = "/api/v1/billing/referral/bind";

}  // namespace

std::expected<ReferralMine, std::string> get_referral_mine() {
  auto answer = cloud::successful(self_service::account_get(self_service::current_hardware_id(), kMinePath));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto mine = json::read<ReferralMine>(answer->body);
  // The parse detail only goes to the debug log; the user sees a fixed text built around
  // cloud::kDecodeError.
  if (!mine) {
    log::debug(kTarget, "[referral] invitation answer unreadable: {}", mine.error());
    return std::unexpected(fmt::format("邀请信息解析失败: {}", cloud::kDecodeError));
  }
  return std::move(*mine);
}

std::expected<void, std::string> bind_referral_code(std::string_view invite_code) {
  // The body is a one-key object, for example {"invite_code": "AB12"}, with the code sent
  // untrimmed.
  const cloud::Json body = {{"invite_code", invite_code}};
  auto answer =
      cloud::successful(self_service::account_post_json(self_service::current_hardware_id(), kBindPath, body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

void add_referral_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  bodies.add_inline("get_referral_mine", [](const Args&, const shell::AppHandle&) -> Result {
    auto mine = get_referral_mine();
    if (!mine) return std::unexpected(std::move(mine.error()));
    return json::write(*mine);
  });
  bodies.add_inline("bind_referral_code", [](const Args& args, const shell::AppHandle&) -> Result {
    auto bound = bind_referral_code(args.text("inviteCode"));
    if (!bound) return std::unexpected(std::move(bound.error()));
    // Binding has nothing to give back, so success answers JSON null.
    return ui::Json(nullptr);
  });
}

}  // namespace quillfen::referral
