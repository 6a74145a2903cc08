/*
 * Closes pop-up windows by matching each visible top-level window's program file name and title
 * against built-in and cloud-supplied rules. patrol_round reads the saved configuration and walks
 * the window list, skipping protected and whitelisted windows. It asks the host to close the rest
 * and appends deduplicated block records. Every saved change goes through change_guard_config,
 * which holds the process-wide lock, edits the cached copy and writes it back. The UI commands and
 * refresh_popup_rules all use that path, so their edits are serialised.
 */
#include "popup_guard.h"

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include <utf8proc.h>

#include "cloud_client.h"
#include "log.h"
#include "platform/platform.h"
#include "state_file.h"
#include "text.h"
#include "ui/command_bodies.h"

namespace quillfen::popup_guard {

namespace {

// Programs whose windows are never closed, whatever a rule says: the desktop's own shell and panels.
constexpr std::array<std::string_view, 16> kDesktopShell = {
    "gnome-shell", "plasmashell", "kwin_x11",      "kwin_wayland", "xfce4-panel",  "xfdesktop",
    "xfwm4",       "mutter",      "cinnamon",      "mate-panel",   "marco",        "caja",
    "nautilus",    "pcmanfm",     "lxpanel",       "explorer.exe"};

// The single cached configuration. The lock guards all three fields, and loaded_from records which
// file path the cache was read from.
struct Shared {
  std::mutex lock;
  GuardConfig config;
  std::optional<std::filesystem::path> loaded_from;
  bool loaded = false;
};

Shared& shared() {
  static Shared value;
  return value;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so each multi-byte character
// counts once.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// At most `limit` characters of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // count++ == limit triggers at the start of character number limit + 1, so exactly limit
    // characters are kept and none is split.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == limit) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  // Both slash kinds count as separators. The result is lowercased so it compares against the
  // lowercase shell list and the lowercased rule words.
  return text::lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool never_closed(const platform::ProcessImage& image, std::string_view file_name) {
  // Windows of system processes, of the desktop shell list or of this program's own executable are
  // never touched; an empty own path turns the last check off.
  if (image.system) return true;
  if (std::find(kDesktopShell.begin(), kDesktopShell.end(), file_name) != kDesktopShell.end()) return true;
  const auto& own = platform::program_file();
  return !own.empty() && std::filesystem::path(image.path) == own;
}

std::vector<PopupRule> round_rules(const GuardConfig& config) {
  std::vector<PopupRule> rules = builtin_rules();
  rules.insert(rules.end(), config.remote_rules.begin(), config.remote_rules.end());
  return rules;
}

}  // namespace

const std::vector<PopupRule>& builtin_rules() {
  static const std::vector<PopupRule> rules = {
      {"sgnews", {"热点资讯", "热点", "资讯"}, "builtin"},
      {"mininews", {"热点", "资讯"}, "builtin"},
      {"sogounews", {"热点", "资讯"}, "builtin"},
      {"sohunews", {"搜狐", "新闻", "资讯"}, "builtin"},
      {"2345", {"热点", "广告", "今日热点", "资讯"}, "builtin"},
      {"kuaizip", {"热点", "广告", "资讯"}, "builtin"},
      {"flashhelperservice", {"FF新推荐", "新推荐", "热点"}, "builtin"},
  };
  return rules;
}

std::optional<std::filesystem::path> popup_guard_path() {
  auto folder = state_file::data_folder_path();
  if (!folder) return std::nullopt;
  return *folder / kConfigFile;
}

GuardConfig load_guard_config() { return state_file::read_record<GuardConfig>(kConfigFile).value_or(GuardConfig{}); }

std::expected<void, std::string> save_guard_config(const GuardConfig& config) {
  return state_file::write(kConfigFile, json::write_pretty(config));
}

LockedGuardConfig lock_guard_config() {
  Shared& value = shared();
  std::unique_lock lock(value.lock);
  const auto path = popup_guard_path();
  // The file is read on first use, and after that only when the data folder path differs from the
  // one last read; otherwise the cached copy is returned.
  if (!value.loaded || value.loaded_from != path) {
    value.config = load_guard_config();
    value.loaded_from = path;
    value.loaded = true;
  }
  // The returned object keeps the mutex held, so the config reference stays exclusive until that
  // object is destroyed.
  return LockedGuardConfig(std::move(lock), value.config);
}

std::expected<void, std::string> change_guard_config(const std::function<void(GuardConfig&)>& change) {
  const auto config = lock_guard_config();
  // The copy taken before the edit is restored when saving fails, so the cache never holds a
  // change that is not on disk.
  const GuardConfig before = *config;
  change(*config);
  auto saved = save_guard_config(*config);
  if (!saved) *config = before;
  return saved;
}

CheckedRules check_remote_rules(std::vector<PopupRule> rules) {
  CheckedRules checked;
  for (auto& rule : rules) {
    // A rule is dropped when its trimmed process word has fewer than kMinProcessWordCharacters
    // characters; matching_rule uses that word as a substring of the file name.
    if (characters(text::trim(rule.process)) < kMinProcessWordCharacters) {
      ++checked.dropped_rules;
      continue;
    }
    // Only exactly empty keywords are removed and counted. A rule left with none is dropped as a
    // whole.
    const auto empty = std::erase_if(rule.title_keywords, [](const std::string& keyword) { return keyword.empty(); });
    checked.dropped_keywords += empty;
    if (rule.title_keywords.empty()) {
      ++checked.dropped_rules;
      continue;
    }
    checked.rules.push_back(std::move(rule));
  }
  return checked;
}

const PopupRule* matching_rule(const std::vector<PopupRule>& rules, std::string_view file_name, std::string_view title) {
  // An empty file name never matches, even against a rule whose process word is empty.
  if (file_name.empty()) return nullptr;
  for (const auto& rule : rules) {
    // The process word is lowercased and looked for as a substring of the already lowercased file
    // name. Keywords match the title case-sensitively, and the first rule with any hit wins.
    if (file_name.find(text::lower(rule.process)) == std::string_view::npos) continue;
    for (const auto& keyword : rule.title_keywords) {
      if (title.find(keyword) != std::string_view::npos) return &rule;
    }
  }
  return nullptr;
}

void append_records(GuardConfig& config, const std::vector<BlockRecord>& fresh, std::int64_t now) {
  for (const auto& record : fresh) {
    if (!config.records.empty()) {
      const auto& newest = config.records.back();
      // Signed on purpose: a newest record stamped in the future also holds a repeat back.
      if (newest.key == record.key && now - newest.at < kRepeatSeconds) continue;
    }
    config.records.push_back(record);
  }
  if (config.records.size() > kRecordLimit) {
    config.records.erase(config.records.begin(),
                         config.records.begin() + static_cast<std::ptrdiff_t>(config.records.size() - kRecordLimit));
  }
}

std::size_t patrol_round() {
  // Read from the file each round instead of from the shared cache, so no lock is held while
  // windows are listed and closed.
  const GuardConfig config = load_guard_config();
  if (!config.enabled) return 0;
  const auto rules = round_rules(config);
  const std::set<std::string, std::less<>> whitelist(config.whitelist.begin(), config.whitelist.end());

  const auto& host = platform::host();
  auto windows = host.top_level_windows();
  if (!windows) {
    log::debug(kWindowTarget, "[popup_guard] windows not listed: {}", windows.error());
    return 0;
  }
  const std::uint32_t own_pid = platform::current_process_id();
  const std::int64_t at = host.now_unix();

  std::vector<BlockRecord> fresh;
  std::size_t closed = 0;
  for (const auto& window : *windows) {
    if (!window.visible) continue;
    const std::string title = first_characters(window.title, kTitleCharacters);
    if (title.empty()) continue;
    if (window.process_id == 0 || window.process_id == own_pid) continue;
    const auto image = host.process_image(window.process_id);
    if (!image) continue;
    const std::string file_name = file_name_of(image->path);
    if (never_closed(*image, file_name)) continue;
    if (matching_rule(rules, file_name, title) == nullptr) continue;

    // The key joins the file name and the truncated title with "|"; the whitelist and the repeat
    // check both compare this exact string.
    std::string key = file_name + "|" + title;
    if (whitelist.contains(key)) continue;
    // A window counts as closed once the close request is accepted. A failed request is logged and
    // leaves no record.
    if (auto asked = host.request_window_close(window.id); !asked) {
      log::debug(kWindowTarget, "[popup_guard] close request failed: {}", asked.error());
      continue;
    }
    ++closed;
    log::info(kWindowTarget, "[popup_guard] 已关闭弹窗: {} | {}", file_name, title);
    fresh.push_back(BlockRecord{.at = at, .process = file_name, .title = title, .key = std::move(key)});
  }
  if (fresh.empty()) return closed;

  // The time is read again for the repeat check, while the records keep the time taken before the
  // windows were walked.
  const std::int64_t now = host.now_unix();
  if (auto saved = change_guard_config([&](GuardConfig& shared) { append_records(shared, fresh, now); }); !saved) {
    log::warn(kTarget, "[popup_guard] records not saved: {}", saved.error());
  }
  return closed;
}

void popup_guard_loop() {
  log::info(kTarget, "[popup_guard] 巡检线程启动（5s/轮，默认关闭）");
  for (;;) {
    patrol_round();
    // Never returns. A round's result is ignored, and the next round starts kRoundInterval after
    // the previous one finishes.
    std::this_thread::sleep_for(kRoundInterval);
  }
}

std::expected<std::size_t, std::string> refresh_popup_rules() {
  const auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());
  const auto answer = client->send(cloud::Request{.method = "GET", .url = cloud::api_base() + std::string(kRulesPath)});
  if (!answer) return std::unexpected(fmt::format("网络错误: {}", answer.error()));
  const auto body = cloud::response_json(*answer, "");
  if (!body) return std::unexpected(body.error());
  // A body without a "rules" member is passed on to the typed read as a null value.
  const auto member = body->is_object() && body->contains("rules") ? (*body)["rules"] : cloud::Json();
  auto rules = json::read_document<std::vector<PopupRule>>(member);
  if (!rules) return std::unexpected(fmt::format("规则解析失败: {}", rules.error()));

  auto checked = check_remote_rules(std::move(*rules));
  if (checked.dropped_rules > 0 || checked.dropped_keywords > 0) {
    log::warn(kTarget, "[popup_guard] 远端规则无效已丢弃：{} 条规则，{} 个空标题关键词", checked.dropped_rules,
              checked.dropped_keywords);
  }
  // Counted before the rules are moved into the configuration.
  const std::size_t count = checked.rules.size();
  // The checked list replaces all previous remote rules; the built-in rules are unaffected.
  if (auto saved = change_guard_config([&](GuardConfig& config) { config.remote_rules = std::move(checked.rules); });
      !saved) {
    return std::unexpected(saved.error());
  }
  log::info(kTarget, "[popup_guard] 远端规则已更新：{} 条", count);
  return count;
}

GuardState guard_state() {
  auto config = load_guard_config();
  return GuardState{.supported = true,
                    .enabled = config.enabled,
                    .rules_count = builtin_rules().size() + config.remote_rules.size(),
                    .records = std::move(config.records),
                    .whitelist = std::move(config.whitelist)};
}

void add_popup_guard_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  bodies.add_inline("popup_guard_get_state", [](const Args&, const shell::AppHandle&) -> Result {
    return json::write(guard_state());
  });
  bodies.add_inline("popup_guard_set_enabled", [](const Args& args, const shell::AppHandle&) -> Result {
    const bool enabled = args.boolean("enabled");
    auto saved = change_guard_config([&](GuardConfig& config) { config.enabled = enabled; });
    if (saved) log::info(kTarget, "[popup_guard] enabled={}", enabled);
    return ui::answer_of(std::move(saved));
  });
  bodies.add_inline("popup_guard_unblock", [](const Args& args, const shell::AppHandle&) -> Result {
    const std::string& key = args.text("key");
    return ui::answer_of(change_guard_config([&](GuardConfig& config) {
      // A key already on the whitelist is not added twice.
      if (std::find(config.whitelist.begin(), config.whitelist.end(), key) == config.whitelist.end()) {
        config.whitelist.push_back(key);
      }
    }));
  });
  bodies.add_inline("popup_guard_reblock", [](const Args& args, const shell::AppHandle&) -> Result {
    const std::string& key = args.text("key");
    // Removes every copy of the key. A key that is not listed leaves the config unchanged, but the
    // config is still saved.
    return ui::answer_of(change_guard_config([&](GuardConfig& config) { std::erase(config.whitelist, key); }));
  });
  bodies.add_inline("popup_guard_clear_records", [](const Args&, const shell::AppHandle&) -> Result {
    return ui::answer_of(change_guard_config([](GuardConfig& config) { config.records.clear(); }));
  });
  bodies.add_async("popup_guard_refresh_rules",
                   {.work = [](const Args&, const shell::AppHandle&) -> Result {
                      // Registered as async work, unlike the other commands, because it blocks on
                      // the HTTP request; the rule count comes back as JSON.
                      auto count = refresh_popup_rules();
                      if (!count) return std::unexpected(std::move(count.error()));
                      return cloud::Json(*count);
                    }});
}

}  // namespace quillfen::popup_guard
