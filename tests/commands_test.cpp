#include "ui/commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acl.h"
#include "core/hardware.h"
#include "platform/platform.h"
#include "shell/context.h"
#include "support/cloud_login.h"
#include "support/comes_true.h"
#include "support/fake_pc.h"
#include "support/inline_acl_reports.h"
#include "support/recording_port.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::ui {
namespace {

using namespace std::chrono_literals;

using testing::RecordingPort;

// Collects the answers of one invocation; more than one is a fault.
struct Answers {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Json> replies;

  shell::Responder responder(std::string command) {
    return shell::Responder(std::move(command), [this](Json reply) {
      const std::scoped_lock guard(lock);
      replies.push_back(std::move(reply));
      arrived.notify_all();
    });
  }

  Json wait() {
    std::unique_lock guard(lock);
    arrived.wait_for(guard, 5s, [&] { return !replies.empty(); });
    return replies.empty() ? Json() : replies.front();
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  // Invokes `command` on `set` and waits for its one answer.
  Json call(const CommandSet& set, const std::string& command, Json args) {
    answers = std::make_unique<Answers>();
    {
      shell::Invocation invocation{command, std::move(args), answers->responder(command), app};
      if (!set.invoke(invocation)) return Json("not handled");
    }
    Json reply = answers->wait();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answers->replies.size(), 1u) << command;
    return reply;
  }

  std::string error_of(const CommandSet& set, const std::string& command, Json args) {
    const Json reply = call(set, command, std::move(args));
    return reply.value("ok", true) ? std::string("(answered)") : reply.value("error", std::string());
  }

  // A set whose commands answer with the arguments they took.
  static CommandSet echoing(std::initializer_list<std::string_view> names) {
    CommandSet set;
    for (auto name : names) set.add_inline(name, [](const Args&, const shell::AppHandle&) -> Result { return Json("ran"); });
    return set;
  }

  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
  shell::AppHandle app{port};
  std::unique_ptr<Answers> answers;
};

TEST(CommandTable, HoldsEveryCommandOnceInDispatchOrder) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 123u);
  EXPECT_EQ(table.front().name, "get_hardware_id");
  EXPECT_EQ(table[2].name, "request_treatment");
  EXPECT_EQ(table.back().name, "popup_guard_refresh_rules");

  std::set<std::string_view> names;
  std::set<std::string_view> asynchronous;
  std::set<std::string_view> threaded;
  std::size_t inline_count = 0;
  for (const auto& row : table) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    if (row.kind == CommandKind::Async) asynchronous.insert(row.name);
    if (row.kind == CommandKind::Thread) threaded.insert(row.name);
    if (row.kind == CommandKind::Inline) ++inline_count;
  }
  EXPECT_EQ(inline_count, 111u);
  EXPECT_EQ(asynchronous, (std::set<std::string_view>{"winget_status", "winget_list_installed", "winget_list_upgrades",
                                                      "winget_upgrade_one", "winget_uninstall_one", "winget_install_one",
                                                      "support_local_treatment", "popup_guard_refresh_rules"}));
  EXPECT_EQ(threaded, (std::set<std::string_view>{"linkage_send", "linkage_receive", "start_reinstall", "resume_reinstall"}));

  const auto& treatment = table[2];
  ASSERT_EQ(treatment.args.size(), 3u);
  EXPECT_EQ(treatment.args[0].key, "causeId");
  EXPECT_EQ(treatment.args[0].kind, ArgKind::Byte);
  EXPECT_EQ(treatment.args[2].key, "dryRun");
}

TEST(CommandTable, RegisteredCommandsAreRowsOfTheirKind) {
  EXPECT_EQ(registered_commands().names(),
            (std::vector<std::string_view>{"get_hardware_id", "run_diagnostics", "request_treatment",
                                           "get_guardian_state", "start_reinstall", "get_reinstall_state",
                                           "resume_reinstall", "cancel_reinstall", "create_reinstall_order",
                                           "recommend_target_os", "request_refund", "check_install_protocol",
                                           "save_protocol_acceptance", "check_protocol_version",
                                           "report_protocol_acceptance", "check_refund_eligibility", "sms_send_code",
                                           "fetch_captcha", "sms_login_and_bind", "appeal_and_rebind",
                                           "get_login_state", "get_account_type", "sync_account_type", "logout",
                                           "pair_create_session", "pair_poll_status", "device_rebind",
                                           "device_unbind", "get_skills_summary", "report_reinstall_outcome",
                                           "get_device_name", "get_me_overview",
                                           "get_me_subscriptions", "linkage_status", "linkage_enable", "linkage_send",
                                           "linkage_receive", "linkage_pending_send", "linkage_list_devices",
                                           "linkage_create_transfer", "linkage_accept", "linkage_reject",
                                           "linkage_abort", "get_billing_overview", "create_topup",
                                           "purchase_subscription", "get_subscription_tiers", "get_billing_purchases",
                                           "get_billing_ledger", "get_pending_gates", "get_approval_card",
                                           "approve_task", "dispatch_pc_task", "dispatch_server_task",
                                           "list_my_servers", "server_agent_upgrade", "get_dispatch_options",
                                           "get_releases", "list_my_devices", "get_device_detail",
                                           "list_device_tasks", "get_device_task_report", "get_device_treatments",
                                           "get_task_postmortem", "get_device_activity", "notify_admin_service",
                                           "list_device_service_requests", "get_todos",
                                           "list_manager_service_requests", "dismiss_service_request", "get_pricing",
                                           "get_linkage_settings", "put_linkage_settings", "get_referral_mine",
                                           "bind_referral_code", "get_vask_metrics", "get_vask_value_ledger",
                                           "get_wow_first_checkup", "get_wow_monthly_report", "get_wow_health_radar",
                                           "get_wow_reports", "submit_feedback", "list_my_feedback", "biz_list_teams",
                                           "biz_create_team", "biz_get_team", "biz_list_team_devices",
                                           "biz_get_team_report", "biz_add_team_member", "biz_remove_team_member",
                                           "biz_assign_team_device", "biz_unassign_team_device",
                                           "get_linkage_locations", "locate_device", "support_chat",
                                           "support_chat_stream", "support_sessions", "support_session_messages",
                                           "support_escalate", "support_delete_session", "support_card_outcome",
                                           "support_embed_ticket", "support_rename_session", "support_local_treatment",
                                           "start_trial",
                                           "purchase_service", "purchase_bundle", "rename_device",
                                           "scan_disk_cleanup", "clean_disk_categories", "get_hardware_health",
                                           "winget_status", "winget_list_installed", "winget_list_upgrades",
                                           "winget_upgrade_one", "winget_uninstall_one", "winget_install_one", "popup_guard_get_state",
                                           "popup_guard_set_enabled", "popup_guard_unblock", "popup_guard_reblock",
                                           "popup_guard_clear_records", "popup_guard_refresh_rules"}));
  CommandSet set;
  EXPECT_THROW(set.add_inline("no_such_command", {}), std::logic_error);
  EXPECT_THROW(set.add_inline("winget_status", {}), std::logic_error);  // an asynchronous row
  EXPECT_THROW(set.add_async("get_hardware_id", {}), std::logic_error);
}

TEST_F(CommandsTest, NamesMatchByExactBytes) {
  const auto set = echoing({"get_hardware_id"});
  EXPECT_EQ(call(set, "get_hardware_id", Json::object())["value"], "ran");
  for (const char* name : {"Get_Hardware_Id", "get_hardware_id ", "get_login_state", "nothing"}) {
    EXPECT_EQ(call(set, name, Json::object()), "not handled") << name;
  }

  answers = std::make_unique<Answers>();
  invoke_handler(shell::Invocation{"GET_HARDWARE_ID", Json::object(), answers->responder("GET_HARDWARE_ID"), app});
  EXPECT_EQ(answers->wait()["error"], "Command GET_HARDWARE_ID not found");
}

TEST_F(CommandsTest, ArgumentsAreRefusedInOrderWithTheReadersWords) {
  const auto set = echoing({"request_treatment", "sms_send_code", "purchase_service", "create_topup",
                            "support_chat_stream", "check_refund_eligibility", "recommend_target_os"});
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"request_treatment", {{"causeId", 256}, {"userConsent", true}, {"dryRun", false}},
       "invalid args `causeId` for command `request_treatment`: invalid value: integer `256`, expected u8"},
      {"request_treatment", {{"causeId", -1}, {"userConsent", true}, {"dryRun", false}},
       "invalid args `causeId` for command `request_treatment`: invalid value: integer `-1`, expected u8"},
      {"request_treatment", {{"causeId", 3.0}, {"userConsent", true}, {"dryRun", false}},
       "invalid args `causeId` for command `request_treatment`: invalid type: floating point `3.0`, expected u8"},
      {"request_treatment", {{"causeId", 3}, {"userConsent", "yes"}},
       "invalid args `userConsent` for command `request_treatment`: invalid type: string \"yes\", expected a boolean"},
      {"request_treatment", {{"causeId", nullptr}},
       "invalid args `causeId` for command `request_treatment`: command request_treatment missing required key causeId"},
      // The second is missing: it is named, and the third (of the wrong type) is never looked at.
      {"sms_send_code", {{"phone", "13800000000"}, {"captchaCode", 5}},
       "invalid args `captchaId` for command `sms_send_code`: command sms_send_code missing required key captchaId"},
      {"purchase_service", {{"serviceKey", "s"}, {"deviceIds", {"a", 1}}},
       "invalid args `deviceIds` for command `purchase_service`: invalid type: integer `1`, expected a string"},
      {"create_topup", {{"amount", "12"}},
       "invalid args `amount` for command `create_topup`: invalid type: string \"12\", expected f64"},
      {"support_chat_stream", {{"message", "hi"}, {"onEvent", 5}},
       "invalid args `onEvent` for command `support_chat_stream`: invalid type: integer `5`, expected a channel"},
      {"recommend_target_os", {{"cpuModel", "x"}, {"ramMb", -4}},
       "invalid args `ramMb` for command `recommend_target_os`: invalid value: integer `-4`, expected u64"},
      {"request_treatment", Json::array({1, 2}),
       "invalid args `causeId` for command `request_treatment`: command request_treatment expected a value for key "
       "causeId but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(set, c.command, c.args), c.error) << c.args.dump();
}

TEST_F(CommandsTest, AcceptedArgumentsReachTheCommandTyped) {
  CommandSet set;
  std::promise<void> streamed;
  set.add_inline("put_linkage_settings", [](const Args& args, const shell::AppHandle&) -> Result {
    return Json{{"deviceId", args.optional_text("deviceId").value_or("none")},
                {"ring", args.optional_boolean("ring").has_value() ? Json(*args.optional_boolean("ring")) : Json("none")}};
  });
  set.add_inline("check_refund_eligibility", [](const Args& args, const shell::AppHandle&) -> Result {
    return Json{args.i64("purchaseAt"), args.boolean("reinstallUsed")};
  });
  set.add_inline("create_topup", [](const Args& args, const shell::AppHandle&) -> Result { return args.number("amount"); });
  set.add_inline("purchase_service", [](const Args& args, const shell::AppHandle&) -> Result {
    return Json{args.texts("deviceIds"), args.optional_text("period").value_or("-")};
  });
  set.add_inline("support_chat_stream", [](const Args& args, const shell::AppHandle&) -> Result {
    args.channel("onEvent").send({{"event", "delta"}});
    return nullptr;
  });
  set.add_inline("get_skills_summary", [](const Args&, const shell::AppHandle&) -> Result { return nullptr; });

  // Optional arguments: absent and null alike; extra keys change nothing.
  EXPECT_EQ(call(set, "put_linkage_settings", Json::object())["value"], (Json{{"deviceId", "none"}, {"ring", "none"}}));
  EXPECT_EQ(call(set, "put_linkage_settings", {{"deviceId", nullptr}, {"ring", false}, {"other", 1}})["value"],
            (Json{{"deviceId", "none"}, {"ring", false}}));
  EXPECT_EQ(call(set, "check_refund_eligibility", {{"purchaseAt", -5}, {"reinstallUsed", true}})["value"],
            (Json{-5, true}));
  EXPECT_EQ(call(set, "create_topup", {{"amount", 12}})["value"], 12.0);
  EXPECT_EQ(call(set, "purchase_service", {{"serviceKey", "k"}, {"deviceIds", {"a", "b"}}})["value"],
            (Json{{"a", "b"}, "-"}));
  EXPECT_EQ(call(set, "get_skills_summary", {{"hardwareId", "0123"}})["value"], nullptr);
  // A command without arguments ignores a raw payload.
  EXPECT_EQ(call(set, "get_skills_summary", Json::array({1}))["value"], nullptr);

  EXPECT_EQ(call(set, "support_chat_stream", {{"message", "hi"}, {"onEvent", "__CHANNEL__:9"}})["value"], nullptr);
  ASSERT_EQ(port->pushed.size(), 1u);
  EXPECT_EQ(port->pushed[0], (Json{{"callback", 9}, {"payload", {{"event", "delta"}}}}));
}

TEST_F(CommandsTest, EveryKindAnswersExactlyOnceOnEveryPath) {
  const auto main_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  std::promise<std::pair<std::string, std::thread::id>> thread_work;
  CommandSet set;
  set.add_inline("get_hardware_id", [](const Args&, const shell::AppHandle&) -> Result {
    throw std::runtime_error("inline boom");
  });
  set.add_async("winget_list_installed", {.work = [&](const Args&, const shell::AppHandle&) -> Result {
                                            ran_on = std::this_thread::get_id();
                                            return Json::array();
                                          }});
  set.add_async("winget_upgrade_one", {.work = [](const Args& args, const shell::AppHandle&) -> Result {
                                         throw std::runtime_error("upgrade of " + args.text("id") + " crashed");
                                       }});
  set.add_async("winget_status", {.work = [](const Args&, const shell::AppHandle&) -> Result {
                                     return std::unexpected(std::string("winget 不可用"));
                                   }});
  set.add_thread("linkage_send", {.prepare = [](const Args& args) -> Result {
                                    if (args.text("taskId").empty()) return std::unexpected(std::string("no task"));
                                    return nullptr;
                                  },
                                  .work = [&](Args args, shell::AppHandle) {
                                    thread_work.set_value({args.text("taskId"), std::this_thread::get_id()});
                                  }});

  EXPECT_EQ(error_of(set, "get_hardware_id", Json::object()), "command get_hardware_id failed: inline boom");
  EXPECT_EQ(call(set, "winget_list_installed", Json::object())["value"], Json::array());
  EXPECT_NE(ran_on, main_thread);
  EXPECT_EQ(error_of(set, "winget_upgrade_one", {{"id", "Git.Git"}}),
            "command winget_upgrade_one failed: upgrade of Git.Git crashed");
  EXPECT_EQ(error_of(set, "winget_upgrade_one", Json::object()),
            "invalid args `id` for command `winget_upgrade_one`: command winget_upgrade_one missing required key id");
  EXPECT_EQ(error_of(set, "winget_status", Json::object()), "winget 不可用");

  EXPECT_EQ(error_of(set, "linkage_send", {{"taskId", ""}, {"dir", "/d"}, {"targetPubkey", "k"}}), "no task");
  EXPECT_EQ(call(set, "linkage_send", {{"taskId", "t-1"}, {"dir", "/d"}, {"targetPubkey", "k"}})["value"], nullptr);
  auto done = thread_work.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  const auto [task, thread] = done.get();
  EXPECT_EQ(task, "t-1");
  EXPECT_NE(thread, main_thread);
}

TEST_F(CommandsTest, RegisteredCommandsAnswerFromTheirOwners) {
  testing::TempDataFolder data;
  answers = std::make_unique<Answers>();
  invoke_handler(shell::Invocation{"get_login_state", Json::object(), answers->responder("get_login_state"), app});
  EXPECT_EQ(answers->wait()["value"].dump(),
            R"({"logged_in":false,"account_id":null,"device_id":null,"token_remaining_sec":null,"managed":false})");

  answers = std::make_unique<Answers>();
  invoke_handler(shell::Invocation{"get_account_type", Json::object(), answers->responder("get_account_type"), app});
  EXPECT_EQ(answers->wait()["value"], "home");

  answers = std::make_unique<Answers>();
  invoke_handler(shell::Invocation{"get_hardware_id", Json::object(), answers->responder("get_hardware_id"), app});
  const Json id = answers->wait()["value"];
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 32u);
  EXPECT_TRUE(std::filesystem::exists(data.data_folder() / "hardware.json"));
}

// What a local command runs before its answer, with arguments that take it past its checks. Every row the table
// marks local needs its arguments here.
const std::map<std::string_view, Json>& local_command_arguments(const std::filesystem::path& folder) {
  static std::map<std::string_view, Json> arguments;
  arguments = {
      {"get_hardware_id", Json::object()},
      {"get_guardian_state", Json::object()},
      {"start_reinstall", {{"targetOs", "win11-pro"}}},
      {"get_reinstall_state", Json::object()},
      {"recommend_target_os", {{"cpuModel", "Intel Core i5-8250U"}, {"ramMb", 8192}, {"diskGb", 256}, {"currentOs", "Windows 10"}}},
      {"check_install_protocol", Json::object()},
      {"save_protocol_acceptance", {{"hardwareId", "hw"}, {"durationSec", 12}, {"scrolledToBottom", true}}},
      {"check_refund_eligibility", {{"purchaseAt", 1'799'990'000}, {"reinstallUsed", false}}},
      {"get_login_state", Json::object()},
      {"get_account_type", Json::object()},
      {"logout", Json::object()},
      {"get_device_name", Json::object()},
      {"linkage_status", Json::object()},
      {"linkage_send", {{"taskId", "task-1"}, {"dir", folder.string()}, {"targetPubkey", "AAAA"}}},
      {"linkage_receive", {{"taskId", "task-2"}, {"saveDir", folder.string()}}},
      {"get_hardware_health", Json::object()},
      {"winget_status", Json::object()},
      {"winget_list_installed", Json::object()},
      {"winget_list_upgrades", Json::object()},
      {"winget_upgrade_one", {{"id", "Git.Git"}}},
      {"winget_uninstall_one", {{"id", "Git.Git"}}},
      {"winget_install_one", {{"id", "Git.Git"}, {"version", "2.45.0"}}},
      {"popup_guard_get_state", Json::object()},
      {"popup_guard_set_enabled", {{"enabled", true}}},
      {"popup_guard_unblock", {{"key", "ad.exe|广告"}}},
      {"popup_guard_reblock", {{"key", "ad.exe|广告"}}},
      {"popup_guard_clear_records", Json::object()},
  };
  return arguments;
}

// A command marked local runs before its answer what never reaches the service: with the service at hand, a
// stored login and an access policy that refuses every path of the computer, so that every path a token or a
// refusal opens is taken, none of them sends it anything. A thread command's thread is its own errand and is
// not run here; what the command lane runs is.
TEST_F(CommandsTest, NoCommandMarkedLocalSendsTheServiceAnything) {
  testing::TempDataFolder data;
  testing::FakePc pc(data.base() / "pc");
  testing::StandInCloud cloud;
  testing::ScopedCloudHost cloud_host(cloud.base_url());
  const auto& arguments = local_command_arguments(pc.home());
  // The user's folders are there to be read, and the policy refuses them and every other path of the computer.
  using platform::UserFolder;
  for (const auto folder : {UserFolder::Desktop, UserFolder::Downloads, UserFolder::Documents, UserFolder::Pictures,
                            UserFolder::Videos}) {
    std::filesystem::create_directories(*platform::host().user_folder(folder));
  }
  std::filesystem::create_directories(data.data_folder());
  std::ofstream(data.data_folder() / acl::kPolicyFile)
      << Json{{"version", 2}, {"deny_read_paths", {(data.base() / "pc").string()}}, {"allow_write_paths", {{"pc", Json::array()}}}}.dump();
  // A refusal's report goes out before the command answers, where it can be counted.
  const testing::InlineAclReports inline_reports;
  auto login = testing::sample_login(pc.now, pc.now + 30 * 86400);
  login.hardware_id = hardware::fingerprint_or_compute(hardware::load_cached_fingerprint()).id;

  const auto& bodies = command_bodies().entries();
  for (const CommandRow& row : command_table()) {
    if (row.reach != Reach::Local) continue;
    SCOPED_TRACE(std::string(row.name));
    const auto given = arguments.find(row.name);
    ASSERT_NE(given, arguments.end()) << "no arguments for the local command " << row.name;
    const auto body = std::ranges::find(bodies, row.name, [](const auto& entry) { return std::string_view(entry.first); });
    ASSERT_NE(body, bodies.end());
    ASSERT_TRUE(testing::store_login(login));
    const auto args = take_arguments(row, given->second, app);
    ASSERT_TRUE(args.has_value()) << args.error();
    const std::size_t before = cloud.requests().size();
    std::visit(
        [&](const auto& each) {
          using Each = std::decay_t<decltype(each)>;
          if constexpr (std::is_same_v<Each, InlineBody>) (void)each(*args, app);
          if constexpr (std::is_same_v<Each, AsyncBody>) (void)each.work(*args, app);
          if constexpr (std::is_same_v<Each, ThreadBody>) {
            (void)each.prepare(*args);
            if (each.hold) (void)each.hold(*args);
          }
        },
        body->second);
    const auto requests = cloud.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      ADD_FAILURE() << row.name << " sent " << requests[i].method << " " << requests[i].target;
    }
  }
  // A report started on a thread of its own would come a little later.
  std::this_thread::sleep_for(200ms);
  for (const auto& request : cloud.requests()) ADD_FAILURE() << "late request " << request.method << " " << request.target;
}

// Work that reaches the service never takes the room of local work: refreshes of the pop-up rules that the
// service holds leave the package manager's status answering at once.
TEST_F(CommandsTest, HeldRuleRefreshesLeaveTheLocalCommandsAnswering) {
  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  testing::ScopedCloudHost cloud_host(cloud.base_url());
  cloud.script("GET", "/api/home/popup_rules", {{.body = R"({"rules": []})", .held = true}});
  // Shared with the answering threads, which may still answer while the bridge goes.
  struct Answers {
    std::mutex lock;
    std::condition_variable answered;
    std::vector<int> ids;  // in the order answered
  };
  const auto answers = std::make_shared<Answers>();
  port->on_reply = [answers](const std::string& reply) {
    const std::scoped_lock guard(answers->lock);
    answers->ids.push_back(Json::parse(reply)["id"].get<int>());
    answers->answered.notify_all();
  };
  shell::Bridge bridge(*shell::build_context(), port,
                       shell::CommandHandler{.run = invoke_handler, .is_local = is_local_command});
  const auto send = [&](int id, std::string_view command) {
    const Json request = {{"id", id}, {"cmd", command}, {"args", Json::object()}};
    bridge.receive(Json{{"top", true}, {"url", port->uri}, {"request", request.dump()}}.dump());
  };
  // The answers in the order they came, once there are `count` of them (or the ceiling has passed).
  const auto answered = [&](std::size_t count) {
    std::unique_lock guard(answers->lock);
    answers->answered.wait_for(guard, testing::kWaitCeiling, [&] { return answers->ids.size() >= count; });
    return answers->ids;
  };
  for (int id = 1; id <= 4; ++id) send(id, "popup_guard_refresh_rules");
  ASSERT_TRUE(testing::comes_true([&] { return cloud.requests_to("GET", "/api/home/popup_rules").size() >= 4; }))
      << "the refreshes did not all reach the service";
  send(5, "winget_status");
  EXPECT_EQ(answered(1), std::vector<int>{5}) << "winget_status is answered while every refresh is held";
  cloud.release_held();
  auto ids = answered(5);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_GE(cloud.requests_to("GET", "/api/home/popup_rules").size(), 4u);
}

}  // namespace
}  // namespace quillfen::ui
