/*
 * Implements the process logger. A filter parsed from a spec text decides, by target and level,
 * whether a line is made at all, and an optional pattern then checks the escaped message.
 * Logger::write formats a timestamped line and hands it to a sink. The one live logger sits in an
 * atomic pointer: install fills it only while it is empty, and replace swaps it for tests.
 * install_from_env ties this together: it parses the filter variable, prints problems to standard
 * error, picks colour and installs a logger writing to a locked standard-error sink.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <mutex>

#include <fmt/chrono.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "platform/platform.h"

namespace quillfen::log {

namespace detail {
// Null until install succeeds or replace puts a logger in; while it is null, emit drops every
// line.
std::atomic<Logger*> current{nullptr};
}

namespace {

// Strips only spaces and tabs from both ends; a piece of blanks alone comes back empty, which
// parse_filter then skips.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Lowers only ASCII capitals in `text`, so `lower` must already be lower case: "WaRn" equals
// "warn", and a length mismatch fails at once.
bool lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Matches whole path segments: prefix "quillfen_client" covers "quillfen_client" and
// "quillfen_client::net" but not "quillfen_clientx" or "quillfen_client:"; an empty prefix covers
// every target.
bool prefix_covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty() || target == prefix) return true;
  return target.size() > prefix.size() + 1 && target.starts_with(prefix) &&
         target.substr(prefix.size(), 2) == "::";
}

// Accepts only ASCII letters, digits, '_' and ':'; an empty name is refused, so "=info" is
// reported as malformed.
bool is_module_path(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':';
    if (!ok) return false;
  }
  return true;
}

// ANSI foreground colours; write resets them with \x1b[0m right after the padded level name.
std::string_view colour_code(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

// C0 controls, DEL, the C1 range, and the Unicode line and paragraph separators.
bool needs_escape(utf8proc_int32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::string escape_text(std::string_view text) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
  // Fast path: text made only of printable ASCII needs no escape and is copied unchanged.
  if (std::ranges::all_of(text, plain)) return std::string(text);

  std::string out;
  out.reserve(text.size() + 16);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t code = 0;
    const auto length = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    // A byte that does not start valid UTF-8 is written as \xNN and stepped over alone, so
    // decoding resumes at the next byte: 0xff gives "\xff".
    if (length <= 0) {
      out += fmt::format("\\x{:02x}", bytes[at]);
      ++at;
      continue;
    }
    if (!needs_escape(code)) {
      out.append(text.substr(at, static_cast<std::size_t>(length)));
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:02x}}}", code);
    }
    at += static_cast<std::size_t>(length);
  }
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Case-insensitive: "Debug" and "DEBUG" both parse; anything else, surrounding spaces included,
// gives none.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (lower_equals(text, name)) return level;
  }
  return std::nullopt;
}

// Case-sensitive, unlike parse_level: "Always" falls through to Auto.
ColorChoice parse_color_choice(std::string_view text) {
  if (text == "always") return ColorChoice::Always;
  if (text == "never") return ColorChoice::Never;
  return ColorChoice::Auto;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives) {
    if (!prefix_covers(directive.prefix, target)) continue;
    // The longest prefix wins; among equal prefixes the later directive does.
    if (best == nullptr || directive.prefix.size() >= best->prefix.size()) best = &directive;
  }
  // Levels run from Error 1 to Trace 5, so a line passes when it is no more verbose than the
  // chosen directive: under "warn", Warn (2) passes and Info (3) does not. A target that no
  // directive covers logs nothing.
  return best != nullptr && level <= best->level;
}

bool Filter::message_passes(std::string_view message) const {
  // PartialMatch finds the pattern anywhere in the message; it need not match the whole text.
  return message_pattern == nullptr || RE2::PartialMatch(message, *message_pattern);
}

ParsedFilter parse_filter(std::optional<std::string_view> spec) {
  ParsedFilter parsed;
  if (spec) {
    std::string_view directives_text = *spec;
    // Only the first '/' splits the spec: the directives come before it, and the whole rest,
    // further slashes included, is the pattern.
    if (const auto slash = spec->find('/'); slash != std::string_view::npos) {
      directives_text = spec->substr(0, slash);
      auto pattern = std::make_shared<RE2>(spec->substr(slash + 1), RE2::Quiet);
      // An invalid pattern is reported and left unset, so every message passes rather than none.
      if (pattern->ok()) {
        parsed.filter.message_pattern = std::move(pattern);
      } else {
        parsed.problems.push_back(
            fmt::format("invalid log message pattern `{}`: {}", spec->substr(slash + 1), pattern->error()));
      }
    }
    while (!directives_text.empty()) {
      const auto comma = directives_text.find(',');
      const std::string_view piece = trim(directives_text.substr(0, comma));
      // The rest is advanced before the emptiness check, so "info,,warn," skips its empty pieces
      // and the loop still ends.
      directives_text = comma == std::string_view::npos ? std::string_view{} : directives_text.substr(comma + 1);
      if (piece.empty()) continue;

      const auto equals = piece.find('=');
      if (equals == std::string_view::npos) {
        // A piece without '=' must be a bare level, which becomes a directive with an empty prefix
        // covering every target.
        if (const auto level = parse_level(piece)) {
          parsed.filter.directives.push_back({"", *level});
        } else {
          parsed.problems.push_back(fmt::format("malformed log directive `{}`: not a level", piece));
        }
        continue;
      }
      const std::string_view name = trim(piece.substr(0, equals));
      const std::string_view level_text = trim(piece.substr(equals + 1));
      const auto level = parse_level(level_text);
      // The name is checked before the level, so a piece wrong in both reports only the name.
      if (!is_module_path(name)) {
        parsed.problems.push_back(fmt::format("malformed log directive `{}`: not a module path", piece));
      } else if (!level) {
        parsed.problems.push_back(fmt::format("malformed log directive `{}`: unknown level `{}`", piece, level_text));
      } else {
        parsed.filter.directives.push_back({std::string(name), *level});
      }
    }
  }
  // Unset, empty or nothing usable: errors only, from every target.
  if (parsed.filter.directives.empty()) parsed.filter.directives.push_back({"", Level::Error});
  return parsed;
}

Logger::Logger(Filter filter, bool colour, Sink sink)
    : filter_(std::move(filter)), colour_(colour), sink_(std::move(sink)) {}

void Logger::write(Level level, std::string_view target, std::string_view raw_message) const {
  // Messages carry outside text (names, paths, the service's words): none of it may start a line of its
  // own or steer the terminal.
  const std::string message = escape_text(raw_message);
  // Escaping comes first, so the pattern sees the escaped text: a newline is matched as the two
  // characters \n.
  if (!filter_.message_passes(message)) return;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line;
  if (colour_) {
    // The level is padded to five characters so the targets line up.
    line = fmt::format("[{:%Y-%m-%dT%H:%M:%SZ} {}{:<5}\x1b[0m {}] {}\n", now, colour_code(level), level_name(level),
                       target, message);
  } else {
    line = fmt::format("[{:%Y-%m-%dT%H:%M:%SZ} {:<5} {}] {}\n", now, level_name(level), target, message);
  }
  sink_(line);
}

Logger::Sink stderr_sink() {
  // All sinks made here share one lock: the static mutex belongs to this lambda's single closure
  // type. fflush pushes each line out at once.
  return [](std::string_view line) {
    static std::mutex lock;
    const std::scoped_lock guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

bool install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // Succeeds only while the slot is empty; on failure `logger` still owns the new logger and
  // destroys it on return.
  if (!detail::current.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
  logger.release();  // the process logger lives until the process ends
  return true;
}

void install_from_env() {
  const auto spec = platform::host().env(kFilterVariable);
  auto parsed = parse_filter(spec ? std::optional<std::string_view>(*spec) : std::nullopt);
  // Problems are printed directly, because the logger being built is not installed yet to carry
  // them.
  for (const auto& problem : parsed.problems) std::fprintf(stderr, "%s\n", problem.c_str());

  const auto choice = parse_color_choice(platform::host().env(kColorVariable).value_or("auto"));
  // Auto colours only when standard error is a terminal; an unset variable counts as "auto".
  const bool colour = choice == ColorChoice::Always ||
                      (choice == ColorChoice::Auto && platform::stderr_is_terminal());
  // The result is dropped: if a logger is already installed, this one is discarded.
  install(std::make_unique<Logger>(std::move(parsed.filter), colour, stderr_sink()));
}

// Returns the previous logger without freeing it; passing null turns logging off.
Logger* replace(Logger* logger) { return detail::current.exchange(logger, std::memory_order_acq_rel); }

}  // namespace quillfen::log
