#pragma once

// The signed-in account's summary and its subscription history, read afresh from the service on every
// call. The summary's phone number leaves the core with its middle hidden.

#include <expected>
#include <string>
#include <string_view>

#include "account_records.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::self_service {

// Counted in characters, never bytes: 7 or more keep their first three and last four around "****";
// 1 to 6 become as many `*`; an empty number becomes one `*`.
std::string mask_phone(std::string_view phone);

// With the account token of this computer's login; `phone` already masked.
std::expected<MeOverview, std::string> get_me_overview();
std::expected<MeSubscriptions, std::string> get_me_subscriptions();

void add_overview_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::self_service
