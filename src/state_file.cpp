#include "state_file.h"

#include <fstream>

#include <fmt/format.h>

#include "platform/platform.h"

namespace quillfen::state_file {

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

std::optional<std::string> read(std::string_view name) {
  auto folder = data_folder_path();
  if (!folder) return std::nullopt;
  std::ifstream file(*folder / name, std::ios::binary);
  if (!file) return std::nullopt;
  // Read through the stream itself: `<< rdbuf()` swallows read errors (a folder, an I/O error) and
  // would hand back an empty or partial file as if it were the whole content.
  std::string content;
  char chunk[64 * 1024];
  do {
    file.read(chunk, sizeof chunk);
    content.append(chunk, static_cast<std::size_t>(file.gcount()));
  } while (file);
  if (file.bad()) return std::nullopt;
  return content;
}

std::expected<void, std::string> write(std::string_view name, std::string_view bytes) {
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  return platform::write_file_atomically(*folder / name, bytes);
}


}  // namespace quillfen::state_file
