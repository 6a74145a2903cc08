#pragma once

// What a command's body is given and answers: its arguments taken by their kinds, its result, and the
// bodies a module hands over by name. Modules include this header only; the registry (`ui/commands.h`)
// matches their bodies to the command table.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.h"
#include "shell/bridge.h"

namespace quillfen::ui {

using Json = shell::Json;

using ArgValue = std::variant<std::monostate, std::string, bool, std::uint8_t, std::uint32_t, std::uint64_t,
                              std::int64_t, double, std::vector<std::string>, shell::Channel>;

// The arguments of one invocation, taken and checked by their kinds; an optional one that was absent or
// null is none. Reading a key the command does not declare is a programming error.
class Args {
 public:
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  std::optional<std::string> optional_text(std::string_view key) const { return optional<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::optional<bool> optional_boolean(std::string_view key) const { return optional<bool>(key); }
  std::uint8_t byte(std::string_view key) const { return get<std::uint8_t>(key); }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  std::optional<std::uint32_t> optional_u32(std::string_view key) const { return optional<std::uint32_t>(key); }
  std::uint64_t u64(std::string_view key) const { return get<std::uint64_t>(key); }
  std::int64_t i64(std::string_view key) const { return get<std::int64_t>(key); }
  std::optional<std::int64_t> optional_i64(std::string_view key) const { return optional<std::int64_t>(key); }
  double number(std::string_view key) const { return get<double>(key); }
  const std::vector<std::string>& texts(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const shell::Channel& channel(std::string_view key) const { return get<shell::Channel>(key); }

  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

 private:
  const ArgValue& find(std::string_view key) const;

  template <class T>
  const T& get(std::string_view key) const {
    return std::get<T>(find(key));
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const auto& value = find(key);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return std::get<T>(value);
  }

  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// A command's answer: the value to resolve with, or the error text to reject with.
using Result = std::expected<Json, std::string>;

// An operation's outcome as a command's answer: JSON as it is, a record written for the interface, and
// null for an operation that answers nothing.
template <class T>
Result answer_of(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, Json>) {
    return std::move(*outcome);
  } else {
    return json::write(*outcome);
  }
}

using InlineBody = std::function<Result(const Args& args, const shell::AppHandle& app)>;

// A local command's work runs on the local blocking pool, so that no command holds one of the runtime's own
// threads; the work of one that reaches the service runs on the thread that delivered it.
struct AsyncBody {
  std::function<Result(const Args& args, const shell::AppHandle& app)> work;
};

// What a thread command holds while its thread runs (a claim, a busy flag), released by its own destructor.
using ThreadHold = std::shared_ptr<void>;

struct ThreadBody {
  // Runs inline before the thread starts: the answer given at once, or the error that stops the start.
  std::function<Result(const Args& args)> prepare;
  std::function<void(Args args, shell::AppHandle app)> work;
  // Optional; runs inline after `prepare` succeeded: what the thread holds, or the error that stops the start.
  // The hold is dropped when the work ends, however it ends, or at once when the thread cannot start.
  std::function<std::expected<ThreadHold, std::string>(const Args& args)> hold;
};

using CommandBody = std::variant<InlineBody, AsyncBody, ThreadBody>;

// The bodies one module gives, by command name, in the order given.
class CommandBodies {
 public:
  CommandBodies& add_inline(std::string_view name, InlineBody body) { return add(name, std::move(body)); }
  CommandBodies& add_async(std::string_view name, AsyncBody body) { return add(name, std::move(body)); }
  CommandBodies& add_thread(std::string_view name, ThreadBody body) { return add(name, std::move(body)); }

  const std::vector<std::pair<std::string, CommandBody>>& entries() const { return entries_; }

 private:
  CommandBodies& add(std::string_view name, CommandBody body) {
    entries_.emplace_back(name, std::move(body));
    return *this;
  }

  std::vector<std::pair<std::string, CommandBody>> entries_;
};

}  // namespace quillfen::ui
