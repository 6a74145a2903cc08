/*
 * Tests the embedded asset tables and lookup. web_assets must hold every file of the web dist
 * folder byte for byte, under sorted, unique keys that begin with '/'. icon_assets must hold four
 * images. lookup Brotli-decodes an entry and rejects, with an error log, any body that does not
 * decode to the recorded size. content_type_for chooses a type from the file name's extension.
 */
#include "shell/assets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quillfen::shell {
namespace {

namespace fs = std::filesystem;

// Read in binary mode so the bytes compare exactly, with no line-ending translation.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The buffer starts at the worst-case size. BrotliEncoderCompress writes the real length back
// through &size, and the buffer is then cut to it.
std::vector<unsigned char> compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::vector<unsigned char> out(size);
  const bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                        data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                        out.data());
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

std::vector<std::string_view> keys_of(const AssetTable& table) {
  std::vector<std::string_view> keys;
  for (const auto& entry : table.entries) keys.push_back(entry.key);
  return keys;
}

TEST(WebAssets, EveryDistFileIsServedWithIdenticalBytes) {
  const fs::path dist = QUILLFEN_WEB_DIST;
  ASSERT_TRUE(fs::is_directory(dist)) << dist;

  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    ++files;
    // The key is "/" plus the path relative to dist with forward slashes; dist/assets/a.js becomes
    // "/assets/a.js".
    const auto key = fmt::format("/{}", fs::relative(item.path(), dist).generic_string());
    const auto served = lookup(web_assets(), key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_TRUE(served->body == slurp(item.path())) << key << " differs from the file";
    EXPECT_EQ(served->content_type, content_type_for(key)) << key;
    EXPECT_TRUE(contains(web_assets(), key)) << key;
  }
  EXPECT_GT(files, 0u);
  // Each dist file was found above, so equal counts also mean the table holds nothing extra.
  EXPECT_EQ(web_assets().entries.size(), files) << "the table holds a file that dist does not";
}

TEST(WebAssets, TableIsSortedWithoutDuplicates) {
  const auto keys = keys_of(web_assets());
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  // On sorted keys, any duplicate would sit next to its twin, so adjacent_find finding nothing
  // means the keys are unique.
  EXPECT_EQ(std::ranges::adjacent_find(keys), keys.end());
  for (const auto key : keys) EXPECT_TRUE(key.starts_with('/')) << key;
}

TEST(WebAssets, StartPageIsHtml) {
  const auto page = lookup(web_assets(), "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_THAT(page->body, ::testing::HasSubstr("<script"));
}

TEST(WebAssets, OnlyTheExactKeyIsFound) {
  // Keys match exactly and case-sensitively, with no trimming, normalisation or query stripping.
  for (const std::string_view path : {"/nope.js", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "",
                                      "/", "//index.html", "/./index.html", "/index.html?x=1"}) {
    EXPECT_FALSE(lookup(web_assets(), path).has_value()) << '"' << path << '"';
    EXPECT_FALSE(contains(web_assets(), path)) << '"' << path << '"';
  }
}

TEST(IconAssets, HoldsTheIconsAsImages) {
  EXPECT_EQ(keys_of(icon_assets()),
            (std::vector<std::string_view>{"/128x128.png", "/32x32.png", "/icon.ico", "/tovimo.png"}));

  // The standard 8-byte PNG signature.
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  for (const auto key : {"/32x32.png", "/128x128.png", "/tovimo.png"}) {
    const auto icon = lookup(icon_assets(), key);
    ASSERT_TRUE(icon.has_value()) << key;
    EXPECT_EQ(icon->content_type, "image/png");
    EXPECT_TRUE(icon->body.starts_with(png_signature)) << key;
  }
  const auto ico = lookup(icon_assets(), "/icon.ico");
  ASSERT_TRUE(ico.has_value());
  EXPECT_EQ(ico->content_type, "image/x-icon");
  // The length is given because the literal contains NUL bytes, which would otherwise end the
  // string early.
  EXPECT_TRUE(ico->body.starts_with(std::string("\0\0\1\0", 4)));
}

TEST(AssetLookup, DamagedEntryYieldsNothingAndIsLogged) {
  const std::string text = "body { color: teal; }\n";
  const auto good = compress(text);
  auto truncated = good;
  truncated.resize(good.size() / 2);
  const std::vector<unsigned char> garbage = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x13, 0x37, 0xff, 0x42};

  // Each entry holds a key, the compressed bytes and the decoded size. A decoded length that
  // differs in either direction marks the entry as damaged.
  const EmbeddedAsset entries[] = {
      {"/empty.css", {}, text.size()},
      {"/garbage.css", garbage, text.size()},
      {"/good.css", good, text.size()},
      {"/longer.css", good, text.size() - 1},   // decodes to more than the table says
      {"/shorter.css", good, text.size() + 1},  // decodes to less than the table says
      {"/truncated.css", truncated, text.size()},
  };
  const AssetTable table{entries};

  const testing::LogCapture capture("error");
  const auto served = lookup(table, "/good.css");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body, text);
  EXPECT_EQ(served->content_type, "text/css");

  for (const auto key : {"/empty.css", "/garbage.css", "/longer.css", "/shorter.css", "/truncated.css"}) {
    // contains only checks that the key exists without decoding, so damaged entries still count as
    // present.
    EXPECT_TRUE(contains(table, key)) << key;
    EXPECT_FALSE(lookup(table, key).has_value()) << key;
    EXPECT_TRUE(capture.contains(std::string(key) + " is damaged")) << key;
  }
}

TEST(AssetLookup, EmptyTableHoldsNothing) {
  const AssetTable empty{};
  EXPECT_FALSE(contains(empty, "/index.html"));
  EXPECT_FALSE(lookup(empty, "/index.html").has_value());
}

TEST(ContentType, ByExtensionOfTheFileName) {
  // The type comes from the last path segment's text after its final dot. A trailing dot leaves an
  // empty extension, and ".tar.gz" yields "gz", which maps to nothing known.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-DJ_3tJ_9.js", "text/javascript"},
      {"/assets/module.mjs", "text/javascript"},
      {"/assets/index-CN_zdRvR.css", "text/css"},
      {"/data.json", "application/json"},
      {"/32x32.png", "image/png"},
      {"/icon.ico", "image/x-icon"},
      {"/logo.svg", "image/svg+xml"},
      {"/font.woff", "font/woff"},
      {"/font.woff2", "font/woff2"},
      {"/core.wasm", "application/wasm"},
      {"/Photo.JPG", "image/jpeg"},  // the extension's case does not matter
      {"/archive.tar.gz", "application/octet-stream"},
      {"/file.unknown", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/assets.v2/readme", "application/octet-stream"},  // the dot is in the folder, not the file
      {"/assets.html/data", "application/octet-stream"},
      {"/index.html.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << '"' << path << '"';
}

}  // namespace
}  // namespace quillfen::shell
