/*
 * Serves the files built into the program from a table sorted by key. A binary search finds the
 * entry whose key equals the path, its Brotli bytes are decompressed into a buffer of the recorded
 * size, and the content type comes from the path's extension. A failed or short decompression is
 * logged and handled as if there were no such file.
 */
#include "shell/assets.h"

#include <algorithm>
#include <utility>

#include <brotli/decode.h>

#include "log.h"

namespace quillfen::shell {

namespace {
constexpr std::string_view kTarget = "quillfen_client::shell";

const EmbeddedAsset* find(const AssetTable& table, std::string_view path) {
  // Relies on the entries being sorted by key. The search gives the first entry not below `path`,
  // so there is a match only when that entry's key is equal.
  const auto found = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                                      [](const EmbeddedAsset& entry, std::string_view key) { return entry.key < key; });
  return found == table.entries.end() || found->key != path ? nullptr : &*found;
}

}  // namespace

bool contains(const AssetTable& table, std::string_view path) { return find(table, path) != nullptr; }

std::optional<ServedAsset> lookup(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* found = find(table, path);
  if (found == nullptr) return std::nullopt;

  std::string body(found->size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out, so a different count
  // means the data is damaged.
  std::size_t decoded = body.size();
  const auto result = BrotliDecoderDecompress(found->brotli.size(), found->brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != found->size) {
    log::error(kTarget, "[shell] embedded asset {} is damaged", path);
    return std::nullopt;
  }
  return ServedAsset{std::move(body), content_type_for(path)};
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".webp", "image/webp"},        {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},  {".txt", "text/plain"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // Only a dot after the last slash counts, so "/v1.2/readme" has no extension and is served as
  // octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto extension = path.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      // Only the path's letters are lowercased, so ".PNG" matches ".png". The whole extension must
      // match, so ".pngx" falls through.
      if (std::ranges::equal(extension, suffix, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace quillfen::shell
