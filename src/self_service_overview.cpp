/*
 * Fetches the signed-in account's overview and subscriptions and registers both as inline UI
 * commands. read_account_record sends an account GET and requires a successful answer through
 * cloud::successful. It then decodes the body as the requested record type. get_me_overview masks
 * the phone number character by character before the record is returned.
 */
#include "self_service_overview.h"

#include <vector>

#include <utf8proc.h>

#include "cloud_client.h"
#include "log.h"
#include "self_service.h"
#include "ui/command_bodies.h"

namespace quillfen::self_service {

namespace {

constexpr std::string_view kOverviewPath = "/api/v1/me/overview";
constexpr std::string_view kSubscriptionsPath = "/api/v1/me/subscriptions";

// The text cut into its characters. Bytes that are not UTF-8 count one each, so nothing is lost or split
// further than the text itself allows.
std::vector<std::string_view> characters_of(std::string_view text) {
  std::vector<std::string_view> characters;
  while (!text.empty()) {
    utf8proc_int32_t code = 0;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &code);
    // utf8proc_iterate returns a non-positive length on invalid UTF-8; taking one byte keeps the
    // loop moving and puts every byte in some piece.
    if (length <= 0) length = 1;
    characters.push_back(text.substr(0, static_cast<std::size_t>(length)));
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  return characters;
}

template <class T>
std::expected<T, std::string> read_account_record(std::string_view path) {
  auto answer = cloud::successful(account_get(current_hardware_id(), path));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto record = json::read<T>(answer->body);
  if (!record) {
    log::debug(kTarget, "[self_service] GET {} answer unreadable: {}", path, record.error());
    // The decoder's detail goes only to the debug log; the caller gets the generic decode text.
    return std::unexpected(std::string(cloud::kDecodeError));
  }
  return record;
}

}  // namespace

std::string mask_phone(std::string_view phone) {
  const auto characters = characters_of(phone);
  if (characters.empty()) return "*";
  if (characters.size() < 7) return std::string(characters.size(), '*');
  std::string masked;
  for (std::size_t i = 0; i < 3; ++i) masked += characters[i];
  masked += "****";
  // Indexing is by character, so multi-byte characters are copied whole; for example "12345678901"
  // (11 characters) gives "123****8901".
  for (std::size_t i = characters.size() - 4; i < characters.size(); ++i) masked += characters[i];
  return masked;
}

std::expected<MeOverview, std::string> get_me_overview() {
  auto overview = read_account_record<MeOverview>(kOverviewPath);
  // Masking runs only on success, so no unmasked number leaves this function.
  if (overview) overview->phone = mask_phone(overview->phone);
  return overview;
}

std::expected<MeSubscriptions, std::string> get_me_subscriptions() {
  return read_account_record<MeSubscriptions>(kSubscriptionsPath);
}

void add_overview_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  bodies.add_inline("get_me_overview", [](const Args&, const shell::AppHandle&) -> Result {
    auto overview = get_me_overview();
    if (!overview) return std::unexpected(std::move(overview.error()));
    // The arguments and the app handle are not used; the record is returned as JSON text, or its
    // error text is returned unchanged.
    return json::write(*overview);
  });
  bodies.add_inline("get_me_subscriptions", [](const Args&, const shell::AppHandle&) -> Result {
    auto subscriptions = get_me_subscriptions();
    if (!subscriptions) return std::unexpected(std::move(subscriptions.error()));
    return json::write(*subscriptions);
  });
}

}  // namespace quillfen::self_service
