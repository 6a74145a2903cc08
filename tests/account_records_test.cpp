// The records of the account, its devices, teams and service requests: what they read from the service's
// JSON and the exact JSON they are written with.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account_records.h"
#include "device_mgmt.h"
#include "json/record.h"
#include "service_requests.h"
#include "team_records.h"

namespace quillfen {
namespace {

// The JSON text a record reads to and is written back as, or the reader's message.
template <class T>
std::string round_trip(std::string_view text) {
  // A single string shows both outcomes: a successful read is written back and dumped compactly,
  // and a failure becomes "error: " followed by the reader's message.
  auto read = json::read<T>(text);
  if (!read) return fmt::format("error: {}", read.error());
  return json::write(*read).dump();
}

struct Case {
  const char* name;
  std::string input;
  // Error messages name the offending token, and columns count from 1 up to its last character; in
  // "phone null" column 30 is the final l of null.
  std::string expected;  // the written JSON, or "error: " and the reader's message
};

template <class T>
void check(const std::vector<Case>& cases) {
  // The case name is streamed into the assertion, so a failure names its case, and EXPECT_EQ lets
  // the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(round_trip<T>(c.input), c.expected) << c.name;
}

TEST(AccountRecords, MeOverview) {
  // Missing members take their defaults (device_count 0, has_active_subscription false, optionals
  // null), and unknown keys, including "Device_Count", which differs from "device_count" only in
  // case, are ignored. Output follows the record's member order rather than the input order, and
  // the amount 30 comes back as 30.0.
  check<self_service::MeOverview>({
      {"only the required members", R"({"account_id":"acc-1","phone":"138****0000"})",
       R"({"account_id":"acc-1","phone":"138****0000","device_count":0,"has_active_subscription":false,)"
       R"("active_subscription":null,"latest_payment":null,"attribution":null})"},
      {"everything, in another order, with unknown keys",
       R"({"attribution":"ad","latest_payment":{"paid_at":"p","payment_id":"pay-1","amount_cny":30,"extra":[1]},)"
       R"("active_subscription":{"tier":"pro","subscription_id":"s-1"},"has_active_subscription":true,)"
       R"("device_count":3,"phone":"p","account_id":"a","Device_Count":9})",
       R"({"account_id":"a","phone":"p","device_count":3,"has_active_subscription":true,)"
       R"("active_subscription":{"subscription_id":"s-1","tier":"pro","expires_at":null},)"
       R"("latest_payment":{"payment_id":"pay-1","out_trade_no":null,"tier":null,"amount_cny":30.0,"status":null,)"
       R"("created_at":null,"paid_at":"p"},"attribution":"ad"})"},
      {"null optionals are none", R"({"account_id":"a","phone":"p","active_subscription":null,"attribution":null})",
       R"({"account_id":"a","phone":"p","device_count":0,"has_active_subscription":false,)"
       R"("active_subscription":null,"latest_payment":null,"attribution":null})"},
      {"no phone", R"({"account_id":"a"})", "error: missing field `phone` at line 1 column 18"},
      {"phone null", R"({"account_id":"a","phone":null})", "error: invalid type: null, expected a string at line 1 column 30"},
      {"device_count null", R"({"account_id":"a","phone":"p","device_count":null})",
       "error: invalid type: null, expected u32 at line 1 column 49"},
      {"device_count a fraction", R"({"account_id":"a","phone":"p","device_count":3.0})",
       "error: invalid type: floating point `3.0`, expected u32 at line 1 column 48"},
      {"device_count negative", R"({"account_id":"a","phone":"p","device_count":-1})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 47"},
      {"device_count beyond u32", R"({"account_id":"a","phone":"p","device_count":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 55"},
      {"a payment without its id", R"({"account_id":"a","phone":"p","latest_payment":{"tier":"pro"}})",
       "error: missing field `payment_id` at line 1 column 61"},
      {"a subscription without its tier",
       R"({"account_id":"a","phone":"p","active_subscription":{"subscription_id":"s"}})",
       "error: missing field `tier` at line 1 column 75"},
      {"a key twice", R"({"account_id":"a","phone":"p","phone":"q"})", "error: duplicate field `phone` at line 1 column 41"},
      {"an array", R"(["a","p"])", "error: invalid type: sequence, expected struct MeOverview at line 1 column 1"},
  });
}

TEST(AccountRecords, MeSubscriptions) {
  // A missing subscriptions list defaults to empty, but an explicit null is refused.
  check<self_service::MeSubscriptions>({
      {"empty object", "{}", R"({"subscriptions":[],"attribution":null})"},
      {"the two flags stay apart",
       R"({"subscriptions":[{"subscription_id":"s","tier":"pro","active":true,"price_cny":19.9}]})",
       R"({"subscriptions":[{"subscription_id":"s","tier":"pro","price_cny":19.9,"started_at":null,)"
       R"("expires_at":null,"is_active":false,"active":true,"source":null}],"attribution":null})"},
      {"subscriptions null", R"({"subscriptions":null})",
       "error: invalid type: null, expected a sequence at line 1 column 21"},
      {"is_active null", R"({"subscriptions":[{"subscription_id":"s","tier":"t","is_active":null}]})",
       "error: invalid type: null, expected a boolean at line 1 column 68"},
  });
}

TEST(AccountRecords, DeviceOverview) {
  // The subscriptions here are a different record from those in MeSubscriptions: they have no
  // is_active or source, and active is required.
  check<device_mgmt::DeviceOverview>({
      {"only the required members", R"({"device_id":"d","carrier":"pc","status":"online"})",
       R"({"device_id":"d","carrier":"pc","device_name":null,"os_info":null,"status":"online","last_seen_at":null,)"
       R"("bound_at":null,"last_rebind_at":null,"fingerprint_masked":null,"subscriptions":[]})"},
      {"a whole price is written as a number",
       R"({"device_id":"d","carrier":"pc","status":"s","subscriptions":[{"subscription_id":"s","tier":"t","price_cny":30,"active":false}]})",
       R"({"device_id":"d","carrier":"pc","device_name":null,"os_info":null,"status":"s","last_seen_at":null,)"
       R"("bound_at":null,"last_rebind_at":null,"fingerprint_masked":null,"subscriptions":[{"subscription_id":"s",)"
       R"("tier":"t","price_cny":30.0,"started_at":null,"expires_at":null,"active":false}]})"},
      {"subscriptions null", R"({"device_id":"d","carrier":"pc","status":"s","subscriptions":null})",
       "error: invalid type: null, expected a sequence at line 1 column 65"},
      {"a subscription without active",
       R"({"device_id":"d","carrier":"pc","status":"s","subscriptions":[{"subscription_id":"s","tier":"t"}]})",
       "error: missing field `active` at line 1 column 96"},
      {"price as text", R"({"device_id":"d","carrier":"pc","status":"s","subscriptions":[{"subscription_id":"s","tier":"t","price_cny":"30","active":true}]})",
       "error: invalid type: string \"30\", expected f64 at line 1 column 112"},
      {"no status", R"({"device_id":"d","carrier":"pc"})", "error: missing field `status` at line 1 column 32"},
  });
}

TEST(AccountRecords, TeamRecords) {
  // Every TeamDetail member has a default, so {} reads, and id and name become empty strings.
  check<biz::TeamDetail>({
      {"empty object", "{}", R"({"id":"","name":"","created_at":null,"owner_account_id":null,"members":[]})"},
      {"members without role or phone", R"({"id":"t","members":[{"account_id":"a"},{"account_id":"b","phone":"p","role":"admin"}]})",
       R"({"id":"t","name":"","created_at":null,"owner_account_id":null,"members":[{"account_id":"a","phone":null,)"
       R"("role":""},{"account_id":"b","phone":"p","role":"admin"}]})"},
      {"a member without account_id", R"({"members":[{"role":"admin"}]})",
       "error: missing field `account_id` at line 1 column 28"},
      {"id null", R"({"id":null})", "error: invalid type: null, expected a string at line 1 column 10"},
  });
  check<biz::TeamSummary>({
      {"summary", R"({"name":"研发","id":"t-1","size":3})", R"({"id":"t-1","name":"研发","created_at":null})"},
      {"summary without name", R"({"id":"t-1"})", "error: missing field `name` at line 1 column 12"},
  });
  check<biz::TeamDevice>({
      {"device", R"({"id":"d-1","status":"online"})",
       R"({"id":"d-1","device_name":null,"carrier":null,"status":"online","last_seen_at":null})"},
      {"device without id", R"({"device_name":"x"})", "error: missing field `id` at line 1 column 19"},
  });
}

TEST(AccountRecords, ServiceRequestAndTodoRecords) {
  using namespace service_requests;
  // deduped defaults to false and message to null; request_id and status are required.
  check<ServiceRequestResult>({
      {"without deduped", R"({"request_id":"r","status":"pending"})",
       R"({"request_id":"r","status":"pending","deduped":false,"message":null})"},
      {"without status", R"({"request_id":"r"})", "error: missing field `status` at line 1 column 18"},
  });
  // counts is a map: when a key is repeated, as in "request":5 then "request":1, the last value
  // wins instead of the read being refused as a duplicate field would be; its values must be whole
  // numbers that fit in u32.
  check<TodosView>({
      {"only items", R"({"items":[]})", R"({"items":[],"counts":{},"total":0})"},
      {"a full list, a count given twice keeps its last value",
       R"({"total":2,"counts":{"gate":1,"request":5,"request":1},"items":[{"kind":"request","ref_id":"r-1","title":"装机"}]})",
       R"({"items":[{"kind":"request","ref_id":"r-1","severity":null,"title":"装机","body":null,"device_name":null,)"
       R"("created_at":null}],"counts":{"gate":1,"request":1},"total":2})"},
      {"without items", R"({"total":0})", "error: missing field `items` at line 1 column 11"},
      {"a count of -1", R"({"items":[],"counts":{"gate":-1}})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {"a count of 2.5", R"({"items":[],"counts":{"gate":2.5}})",
       "error: invalid type: floating point `2.5`, expected u32 at line 1 column 32"},
      {"counts null", R"({"items":[],"counts":null})", "error: invalid type: null, expected a map at line 1 column 25"},
      {"counts an array", R"({"items":[],"counts":[1]})", "error: invalid type: sequence, expected a map at line 1 column 22"},
      {"an item without ref_id", R"({"items":[{"kind":"gate"}]})", "error: missing field `ref_id` at line 1 column 25"},
  });
}

}  // namespace
}  // namespace quillfen
