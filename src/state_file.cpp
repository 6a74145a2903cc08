#include "state_file.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "log.h"
#include "platform/platform.h"

namespace quillfen::state_file {

namespace {

constexpr std::string_view kTarget = "quillfen_client::state_file";

struct Warned {
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};

Warned& warned() {
  static Warned instance;
  return instance;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_folder_path() {
  auto base = platform::host().known_folder(platform::KnownFolder::LocalAppData);
  if (!base) return std::unexpected(fmt::format("no data folder: {}", base.error()));
  return *base / kDataFolderName;
}

std::expected<std::filesystem::path, std::string> data_folder() {
  auto folder = data_folder_path();
  if (!folder) return folder;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) return std::unexpected(fmt::format("cannot create the data folder {}: {}", folder->string(), error.message()));
  return folder;
}

std::optional<std::string> read(std::string_view name, std::size_t max_bytes) {
  auto folder = data_folder_path();
  if (!folder) return std::nullopt;
  auto content = platform::read_regular_file(*folder / name, max_bytes);
  if (!content) {
    warn_unreadable(name, content.error());
    return std::nullopt;
  }
  return std::move(*content);
}

void warn_unreadable(std::string_view name, std::string_view reason) {
  {
    auto& state = warned();
    const std::scoped_lock guard(state.lock);
    if (!state.names.emplace(name).second) return;
  }
  log::warn(kTarget, "[state_file] {} cannot be used, its default applies: {}", name, reason);
}

void mark_readable(std::string_view name) {
  auto& state = warned();
  const std::scoped_lock guard(state.lock);
  if (const auto found = state.names.find(name); found != state.names.end()) state.names.erase(found);
}

std::expected<void, std::string> write(std::string_view name, std::string_view bytes) {
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  return platform::write_file_atomically(*folder / name, bytes);
}

void remove_stale_temporaries() {
  const auto folder = data_folder_path();
  if (!folder) return;
  if (const auto removed = platform::remove_stale_temporaries(*folder); removed > 0) {
    log::info(kTarget, "[state_file] removed {} temporary files left by interrupted writes", removed);
  }
}

}  // namespace quillfen::state_file
