#pragma once

// The data folder and the state files in it. A state file is read whole (missing or unreadable means
// the caller's default) and written whole, atomically, so a crash never leaves half a file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::state_file {

inline constexpr std::string_view kDataFolderName = "quillfen";

// Where the per-user data folder is; nothing is created.
std::expected<std::filesystem::path, std::string> data_folder_path();
// The per-user data folder, created when it does not exist yet.
std::expected<std::filesystem::path, std::string> data_folder();

// The whole content of `name` in the data folder; nothing when the folder or file is missing or unreadable.
// Reading creates nothing.
std::optional<std::string> read(std::string_view name);

// Replaces `name` in the data folder with `bytes`. A failure is reported, never taken for success.
std::expected<void, std::string> write(std::string_view name, std::string_view bytes);

}  // namespace quillfen::state_file
