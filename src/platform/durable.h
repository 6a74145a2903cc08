#pragma once

// Making what was written survive a power cut: for files written piece by piece, which
// `write_file_atomically` does not cover.

#include <expected>
#include <filesystem>
#include <string>

namespace quillfen::platform {

// Flushes the file or folder at `path` to disk (a folder: the names in it, such as a rename).
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path);

}  // namespace quillfen::platform
