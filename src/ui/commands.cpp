/*
 * Dispatches the commands the web interface invokes. Each name is looked up in the command table,
 * its arguments are taken from the JSON payload by the row's declared kinds, and the body
 * registered for that row runs. Module functions fill a CommandBodies by name; command_bodies
 * collects them once, registered_commands turns them into a CommandSet whose bodies_ slots follow
 * table positions, and invoke_handler passes each invocation to it. Inline bodies, and async
 * bodies that reach the service, answer on the delivering thread; local async bodies hop through
 * runtime() onto local_blocking_pool(); thread bodies prepare on the caller, answer at once and
 * work on a detached thread.
 */
#include "ui/commands.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "billing.h"
#include "biz.h"
#include "core/hardware.h"
#include "device_auth.h"
#include "feedback.h"
#include "guardian/guardian_state.h"
#include "hardware_health.h"
#include "install_protocol.h"
#include "json/record.h"
#include "linkage/commands.h"
#include "log.h"
#include "popup_guard.h"
#include "repair/commands.h"
#include "repair/m3_disk.h"
#include "referral.h"
#include "reinstall/commands.h"
#include "reinstall/version_match.h"
#include "reports.h"
#include "self_service.h"
#include "self_service_overview.h"
#include "software.h"
#include "support.h"
#include "ui/device_commands.h"

namespace quillfen::ui {

namespace {

// Log target of every error logged in this file.
constexpr std::string_view kTarget = "quillfen_client::ui::commands";
// The runtime only forwards each local async command to the blocking pool, so its threads are
// never held for long; at most four local bodies run at once, and later ones wait in the pool's
// queue.
constexpr std::size_t kRuntimeThreads = 2;
constexpr std::size_t kLocalBlockingThreads = 4;

// The asynchronous runtime and its pool for the blocking work of local commands, started on first use.
// Work that reaches the service never runs here: it would hold these few threads for as long as the
// service keeps it waiting.
asio::thread_pool& runtime() {
  // A function-local static, so it is built on the first call, even when that call comes from
  // several threads at once.
  static asio::thread_pool pool(kRuntimeThreads);
  return pool;
}
asio::thread_pool& local_blocking_pool() {
  static asio::thread_pool pool(kLocalBlockingThreads);
  return pool;
}

// For example, key "phone", command "sms_send_code" and reason "missing" give "invalid args
// `phone` for command `sms_send_code`: missing".
std::string refusal(const Arg& arg, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg.key, command, reason);
}

// The reader's error text passes through unchanged and becomes the reason in the refusal.
template <class T>
std::expected<ArgValue, std::string> read_as(const Json& value) {
  auto read = json::read_document<T>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return ArgValue(std::move(*read));
}

// Optional kinds read the same type as their required forms, because take_arguments has already
// handled an absent or null value before calling this.
std::expected<ArgValue, std::string> read_argument(ArgKind kind, const Json& value, const shell::AppHandle& app) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return read_as<std::string>(value);
    case ArgKind::Bool:
    case ArgKind::OptionalBool: return read_as<bool>(value);
    case ArgKind::Byte: return read_as<std::uint8_t>(value);
    case ArgKind::U32:
    case ArgKind::OptionalU32: return read_as<std::uint32_t>(value);
    case ArgKind::U64: return read_as<std::uint64_t>(value);
    case ArgKind::I64:
    case ArgKind::OptionalI64: return read_as<std::int64_t>(value);
    case ArgKind::Number: return read_as<double>(value);
    case ArgKind::TextList: return read_as<std::vector<std::string>>(value);
    case ArgKind::Channel: {
      if (auto channel = shell::Channel::from_argument(value, app)) return ArgValue(std::move(*channel));
      // The message comes from json::invalid_type_text, using the same wording the readers use for
      // a wrong type.
      return std::unexpected(json::invalid_type_text(value, "a channel"));
    }
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; the switch
  // has no default so that a missing case can still draw a compiler warning.
  return std::unexpected(std::string("unknown argument kind"));
}

// Only these four kinds accept an absent or null value; any other kind with no value is refused as
// a missing key.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptionalText || kind == ArgKind::OptionalBool || kind == ArgKind::OptionalU32 ||
         kind == ArgKind::OptionalI64;
}

// Consumes the result: a value resolves the responder, and the error text rejects it.
void answer(const shell::Responder& responder, Result result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

// Runs a body, turning an escaping exception into the command's error text.
template <class Body, class... Params>
auto run_guarded(std::string_view command, const Body& body, Params&&... params)
    -> decltype(body(std::forward<Params>(params)...)) {
  // The return type is the body's own, so it must be constructible from
  // std::unexpected<std::string>; this holds for both Result and the std::expected returned by
  // thread prepare and hold.
  try {
    return body(std::forward<Params>(params)...);
  } catch (const std::exception& error) {
    // For example, a std::runtime_error("timeout") thrown by sms_send_code gives the error
    // "command sms_send_code failed: timeout".
    log::error(kTarget, "[commands] {} failed: {}", command, error.what());
    return std::unexpected(fmt::format("command {} failed: {}", command, error.what()));
  } catch (...) {
    log::error(kTarget, "[commands] {} failed", command);
    return std::unexpected(fmt::format("command {} failed", command));
  }
}

// Each name must be an Inline row of the table; otherwise the first call to registered_commands
// throws std::logic_error from row_of.
void add_login_commands(CommandBodies& bodies) {
  using Inline = const shell::AppHandle&;
  bodies.add_inline("sms_send_code", [](const Args& args, Inline) -> Result {
    return answer_of(device_auth::sms_send_code(args.text("phone"), args.text("captchaId"), args.text("captchaCode")));
  });
  bodies.add_inline("fetch_captcha", [](const Args&, Inline) -> Result { return answer_of(device_auth::fetch_captcha()); });
  bodies.add_inline("sms_login_and_bind", [](const Args& args, Inline) -> Result {
    return answer_of(
        device_auth::sms_login_and_bind(args.text("phone"), args.text("code"), args.optional_text("accountType")));
  });
  bodies.add_inline("appeal_and_rebind", [](const Args& args, Inline) -> Result {
    return answer_of(device_auth::appeal_and_rebind(args.text("phone"), args.text("code")));
  });
  bodies.add_inline("sync_account_type", [](const Args&, Inline) -> Result { return Json(device_auth::sync_account_type()); });
  bodies.add_inline("logout", [](const Args&, Inline) -> Result {
    // Logout has no outcome to report, so success is answered with JSON null.
    device_auth::logout();
    return Json(nullptr);
  });
  bodies.add_inline("pair_create_session",
                    [](const Args&, Inline) -> Result { return answer_of(device_auth::pair_create_session()); });
  bodies.add_inline("pair_poll_status", [](const Args& args, Inline) -> Result {
    return answer_of(device_auth::pair_poll_status(args.text("pollToken")));
  });
  bodies.add_inline("device_rebind", [](const Args&, Inline) -> Result { return answer_of(device_auth::device_rebind()); });
  bodies.add_inline("device_unbind", [](const Args&, Inline) -> Result { return answer_of(device_auth::device_unbind()); });
  bodies.add_inline("get_device_name", [](const Args&, Inline) -> Result { return Json(device_auth::get_device_name()); });
}

// The table's index of the row named `name`; the table's size when no row has that name.
std::size_t index_of(std::string_view name) {
  // A linear search by name: with duplicate names the first row wins, and with a three-row table
  // an unknown name gives 3.
  const auto table = command_table();
  return static_cast<std::size_t>(std::ranges::find(table, name, &CommandRow::name) - table.begin());
}

}  // namespace

std::expected<Args, std::string> take_arguments(const CommandRow& row, const Json& payload,
                                                const shell::AppHandle& app) {
  Args args;
  for (const Arg& arg : row.args) {
    // Checked inside the loop, so a row that declares no arguments accepts any payload, raw bytes
    // included.
    if (!payload.is_object()) {
      return std::unexpected(refusal(
          arg, row.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", row.name, arg.key)));
    }
    const auto found = payload.find(arg.key);
    // An explicit null is treated as absent, so {"accountType":null} behaves the same as leaving
    // the key out.
    const bool absent = found == payload.end() || found->is_null();
    if (absent) {
      if (!is_optional(arg.kind)) {
        return std::unexpected(refusal(arg, row.name, fmt::format("command {} missing required key {}", row.name, arg.key)));
      }
      // The empty placeholder keeps the key present in Args, so a body can tell an absent optional
      // from a given one.
      args.add(arg.key, std::monostate{});
      continue;
    }
    // Only the row's declared keys are read; any other keys in the payload are ignored.
    auto value = read_argument(arg.kind, *found, app);
    if (!value) return std::unexpected(refusal(arg, row.name, value.error()));
    args.add(arg.key, std::move(*value));
  }
  return args;
}

std::size_t CommandSet::row_of(std::string_view name, CommandKind kind) const {
  const auto table = command_table();
  const std::size_t index = index_of(name);
  // Registration happens inside registered_commands' static initialiser, so this exception leaves
  // that static unbuilt and the next call tries again.
  if (index == table.size()) throw std::logic_error(fmt::format("command {} is not in the command table", name));
  if (table[index].kind != kind) throw std::logic_error(fmt::format("command {} is of another kind", name));
  return index;
}

CommandSet& CommandSet::add_inline(std::string_view name, InlineBody body) {
  // A second body for the same row replaces the first; nothing checks for duplicates.
  bodies_[row_of(name, CommandKind::Inline)] = std::move(body);
  return *this;
}

CommandSet& CommandSet::add_async(std::string_view name, AsyncBody body) {
  bodies_[row_of(name, CommandKind::Async)] = std::move(body);
  return *this;
}

CommandSet& CommandSet::add_thread(std::string_view name, ThreadBody body) {
  bodies_[row_of(name, CommandKind::Thread)] = std::move(body);
  return *this;
}

CommandSet& CommandSet::add(const CommandBodies& bodies) {
  for (const auto& [name, body] : bodies.entries()) {
    // Dispatches on the body's alternative, so each body reaches the adder that checks its kind
    // against the table.
    std::visit(
        [&, name = name](const auto& each) {
          using Each = std::decay_t<decltype(each)>;
          if constexpr (std::is_same_v<Each, InlineBody>) add_inline(name, each);
          if constexpr (std::is_same_v<Each, AsyncBody>) add_async(name, each);
          if constexpr (std::is_same_v<Each, ThreadBody>) add_thread(name, each);
        },
        body);
  }
  return *this;
}

std::vector<std::string_view> CommandSet::names() const {
  std::vector<std::string_view> names;
  const auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Slots still holding monostate have no body in this build, so they are left out of the list.
    if (!std::holds_alternative<std::monostate>(bodies_[i])) names.push_back(table[i].name);
  }
  return names;
}

bool CommandSet::invoke(const shell::Invocation& invocation) const {
  const auto table = command_table();
  const std::size_t index = index_of(invocation.command);
  // Returns false only for an unknown or unregistered name; every later path answers the
  // invocation itself and returns true.
  if (index == table.size() || std::holds_alternative<std::monostate>(bodies_[index])) return false;

  const CommandRow& row = table[index];
  auto args = take_arguments(row, invocation.args, invocation.app);
  if (!args) {
    // A refused argument is answered here and never reaches the body.
    invocation.responder.reject(std::move(args.error()));
    return true;
  }

  if (const auto* body = std::get_if<InlineBody>(&bodies_[index])) {
    answer(invocation.responder, run_guarded(row.name, *body, *args, invocation.app));
  } else if (const auto* body = std::get_if<AsyncBody>(&bodies_[index])) {
    if (row.reach != Reach::Local) {
      // Its wait on the service is spent on the thread that delivered it, on the lane of such commands,
      // which grows while its threads are held.
      answer(invocation.responder, run_guarded(row.name, body->work, *args, invocation.app));
      return true;
    }
    // The body, the arguments and the invocation are copied or moved into the task, so they
    // outlive this call, which returns before the work runs.
    asio::post(runtime(), [name = row.name, body = *body, args = std::move(*args), invocation] {
      asio::post(local_blocking_pool(), [name, body, args, invocation] {
        // The answer is sent from a pool thread, after invoke has already returned true.
        answer(invocation.responder, run_guarded(name, body.work, args, invocation.app));
      });
    });
  } else if (const auto* body = std::get_if<ThreadBody>(&bodies_[index])) {
    // prepare runs on the calling thread, and its value becomes the immediate answer.
    auto ready = run_guarded(row.name, body->prepare, *args);
    if (!ready) {
      invocation.responder.reject(std::move(ready.error()));
      return true;
    }
    // Without a hold function, held keeps a default-constructed ThreadHold, so the check below
    // passes.
    std::expected<ThreadHold, std::string> held;
    if (body->hold) held = run_guarded(row.name, body->hold, *args);
    if (!held) {
      invocation.responder.reject(std::move(held.error()));
      return true;
    }
    // The hold travels inside the thread's function object: a thread that cannot start destroys it here.
    try {
      std::thread([name = row.name, work = body->work, args = std::move(*args), app = invocation.app,
                   hold = std::move(*held)]() mutable {
        try {
          // The answer has already been sent, so a failure in the work can only be logged.
          work(std::move(args), std::move(app));
        } catch (const std::exception& error) {
          log::error(kTarget, "[commands] {} thread failed: {}", name, error.what());
        } catch (...) {
          log::error(kTarget, "[commands] {} thread failed", name);
        }
        // Releases the hold only after the work ends, whether it returned or threw.
        hold.reset();
      }).detach();
    } catch (const std::exception& error) {
      // A thread that cannot start throws std::system_error, which is caught here; the hold is
      // destroyed and the command is rejected instead of resolved.
      invocation.responder.reject(fmt::format("command {} could not start its thread: {}", row.name, error.what()));
      return true;
    }
    // Resolved after the thread starts, so the work may already be running, or even finished, when
    // the answer arrives.
    invocation.responder.resolve(std::move(*ready));
  }
  return true;
}

const CommandBodies& command_bodies() {
  // Built once, on first use; each module's add function files its bodies by name, and CommandSet
  // later matches each name to its table row.
  static const CommandBodies every = [] {
    CommandBodies bodies;
    bodies.add_inline("get_hardware_id", [](const Args&, const shell::AppHandle&) -> Result {
      return Json(hardware::get_hardware_id());
    });
    bodies.add_inline("get_login_state", [](const Args&, const shell::AppHandle&) -> Result {
      return json::write(device_auth::login_state(self_service::current_hardware_id()));
    });
    bodies.add_inline("get_account_type", [](const Args&, const shell::AppHandle&) -> Result {
      return Json(device_auth::current_account_type(self_service::current_hardware_id()));
    });
    bodies.add_inline("check_install_protocol", [](const Args&, const shell::AppHandle&) -> Result {
      return Json(install_protocol::check_install_protocol());
    });
    bodies.add_inline("save_protocol_acceptance", [](const Args& args, const shell::AppHandle&) -> Result {
      auto saved = install_protocol::save_protocol_acceptance(args.text("hardwareId"), args.u32("durationSec"),
                                                              args.boolean("scrolledToBottom"));
      // This error type is turned into text through text(), whereas the other install_protocol
      // calls return their error text directly.
      if (!saved) return std::unexpected(saved.error().text());
      // Converts to a JSON null answer.
      return nullptr;
    });
    bodies.add_inline("check_protocol_version", [](const Args&, const shell::AppHandle&) -> Result {
      auto check = install_protocol::check_protocol_version();
      if (!check) return std::unexpected(std::move(check.error()));
      return json::write(*check);
    });
    bodies.add_inline("report_protocol_acceptance", [](const Args& args, const shell::AppHandle&) -> Result {
      auto reported = install_protocol::report_protocol_acceptance(args.text("hardwareId"), args.u32("durationSec"),
                                                                   args.boolean("scrolledToBottom"));
      if (!reported) return std::unexpected(std::move(reported.error()));
      return nullptr;
    });
    add_login_commands(bodies);
    repair::add_diagnosis_commands(bodies);
    repair::add_disk_commands(bodies);
    linkage::add_linkage_commands(bodies);
    reinstall::add_reinstall_commands(bodies);
    bodies.add_inline("get_guardian_state", [](const Args&, const shell::AppHandle&) -> Result {
      return json::write(guardian::load_guardian_state());
    });
    reinstall::version_match::add_version_match_commands(bodies);
    support::add_support_commands(bodies);
    billing::add_billing_commands(bodies);
    referral::add_referral_commands(bodies);
    feedback::add_feedback_commands(bodies);
    reports::add_report_commands(bodies);
    add_device_commands(bodies);
    self_service::add_overview_commands(bodies);
    biz::add_biz_commands(bodies);
    hardware_health::add_hardware_health_commands(bodies);
    software::add_software_commands(bodies);
    popup_guard::add_popup_guard_commands(bodies);
    return bodies;
  }();
  return every;
}

const CommandSet& registered_commands() {
  // Any name or kind mismatch among the collected bodies throws here on the first call.
  static const CommandSet commands = CommandSet().add(command_bodies());
  return commands;
}

void invoke_handler(shell::Invocation invocation) {
  if (!registered_commands().invoke(invocation)) {
    // For example, an unregistered "foo" is answered with "Command foo not found".
    invocation.responder.reject(fmt::format("Command {} not found", invocation.command));
  }
}

bool is_local_command(std::string_view name) {
  const auto table = command_table();
  const std::size_t index = index_of(name);
  // An unknown name gives false, so it is treated as a command that reaches the service.
  return index < table.size() && table[index].reach == Reach::Local;
}

}  // namespace quillfen::ui
