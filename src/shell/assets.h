#pragma once

// Files built into the program: the web interface and the icons, each Brotli-compressed at build time
// and decompressed every time it is served.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillfen::shell {

struct EmbeddedAsset {
  std::string_view key;  // "/" followed by the file's path relative to its folder
  std::span<const unsigned char> brotli;
  std::size_t size;  // bytes once decompressed
};

// Entries sorted by key.
struct AssetTable {
  std::span<const EmbeddedAsset> entries;
};

struct ServedAsset {
  std::string body;
  std::string_view content_type;
};

// Generated at build time from the built web interface and icons/.
const AssetTable& web_assets();
const AssetTable& icon_assets();

bool contains(const AssetTable& table, std::string_view path);

// The entry whose key is exactly `path`, decompressed; nothing when there is no such entry.
std::optional<ServedAsset> lookup(const AssetTable& table, std::string_view path);

std::string_view content_type_for(std::string_view path);

}  // namespace quillfen::shell
