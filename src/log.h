#pragma once

// The process logger: one logger for the whole process, writing whole lines to standard error.
// Configured once from the environment: a filter (QUILLFEN_LOG) and a colour choice (QUILLFEN_LOG_COLOR).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace re2 {
class RE2;
}

namespace quillfen::log {

enum class Level : int { Error = 1, Warn, Info, Debug, Trace };

// The target of the program's own lines; modules log under "quillfen_client::<module>".
inline constexpr std::string_view kRootTarget = "quillfen_client";

inline constexpr const char* kFilterVariable = "QUILLFEN_LOG";
inline constexpr const char* kColorVariable = "QUILLFEN_LOG_COLOR";

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

enum class ColorChoice { Auto, Always, Never };
// "auto", "always", "never"; any other text counts as "auto".
ColorChoice parse_color_choice(std::string_view text);

// One directive: targets equal to `prefix` or below it (`prefix::…`) log up to `level`.
// An empty prefix is a level alone and applies to every target.
struct Directive {
  std::string prefix;
  Level level;
};

struct Filter {
  std::vector<Directive> directives;
  std::shared_ptr<const re2::RE2> message_pattern;  // null: every message passes

  bool enabled(Level level, std::string_view target) const;
  bool message_passes(std::string_view message) const;
};

struct ParsedFilter {
  Filter filter;
  std::vector<std::string> problems;  // one text per malformed directive or pattern
};

// `spec` absent means the variable is unset: errors only, from every target.
ParsedFilter parse_filter(std::optional<std::string_view> spec);

// `text` with every control character, line separator and byte that is not UTF-8 written as an escape
// ("\n", "\u{1b}", "\xff"), so that it stays on one line and cannot steer a terminal.
std::string escape_text(std::string_view text);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger(Filter filter, bool colour, Sink sink);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  // Formats the whole line first, its message escaped, and hands it to the sink in one piece.
  void write(Level level, std::string_view target, std::string_view message) const;

 private:
  Filter filter_;
  bool colour_;
  Sink sink_;
};

// A sink that writes each line to standard error in one call, under a lock.
Logger::Sink stderr_sink();

// Installs the process logger; a second install is dropped and answers false.
bool install(std::unique_ptr<Logger> logger);
// Reads the two variables, reports malformed directives on standard error and installs the result.
void install_from_env();

// For tests: puts `logger` in place (or none) and returns what was there. The caller keeps both alive.
Logger* replace(Logger* logger);

namespace detail {
extern std::atomic<Logger*> current;
}

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  const Logger* logger = detail::current.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  logger->write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace quillfen::log
