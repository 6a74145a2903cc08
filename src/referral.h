#pragma once

// The referral programme: the user's own invitation code with what it has brought, and binding a
// friend's code to the account.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/record.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::referral {

inline constexpr std::string_view kTarget = "quillfen_client::referral";

struct ReferralMine {
  std::string invite_code;
  std::uint64_t registered_count = 0;
  std::uint64_t first_pay_count = 0;
  double reward_total = 0;

  bool operator==(const ReferralMine&) const = default;
};

constexpr auto json_record(const ReferralMine*) {
  using R = ReferralMine;
  return json::record<R>("ReferralMine", json::required("invite_code", &R::invite_code),
                         json::required("registered_count", &R::registered_count),
                         json::required("first_pay_count", &R::first_pay_count),
                         json::defaulted("reward_total", &R::reward_total));
}

// With the account token of this computer's login.
std::expected<ReferralMine, std::string> get_referral_mine();
// The code is sent exactly as given.
std::expected<void, std::string> bind_referral_code(std::string_view invite_code);

void add_referral_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::referral
