#pragma once

// The signed self-update: reads the update feed, offers a newer version to the page, downloads its
// installer to a temporary file with progress messages, checks the installer's detached signature
// against the configured public key and only then replaces the program file.
//
// The feed is one JSON object at the configured feed address:
//
//   {
//     "version": "1.2.0",                       required; "v1.2.0" is read the same
//     "pub_date": "2026-12-01T08:00:00Z",       or "date"; optional
//     "notes": "What changed",                  or "body"; optional
//     "platforms": {
//       "linux-x86_64": {                       one entry per platform, see kPlatform
//         "url": "https://…/kelpwise-1.2.0",    the new program file; https (http only to this machine)
//         "signature": "untrusted comment: …"   the whole .minisig file, as text or as its base64
//       }
//     }
//   }
//
// Keys and signatures are those of the `minisign` tool: the public key file is two lines (a comment,
// then base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key); a signature file is four lines
// (a comment; base64 of the algorithm "Ed" (the bytes are signed) or "ED" (their BLAKE2b-512 digest is
// signed), the key id and the signature; "trusted comment: …"; base64 of the signature over the first
// signature followed by the trusted comment). Both signatures must verify and the key ids must match.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/context.h"

namespace quillfen::updater {

using Json = nlohmann::ordered_json;

#if defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kPlatform = "linux-x86_64";
#endif

// The most an installer may weigh, and the time its whole download may take.
inline constexpr std::size_t kMaxInstallerBytes = 256 * 1024 * 1024;
inline constexpr std::chrono::minutes kDownloadTimeout{10};
// The feed: its largest accepted size, the time limit when the page names none, and the largest it may name.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultCheckTimeout{30'000};
inline constexpr std::chrono::milliseconds kMaxCheckTimeout{120'000};

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// The two-line public key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file);
// The configured form: base64 of the whole public key file.
std::expected<PublicKey, std::string> decode_public_key(std::string_view encoded_file);

// Checks the signature file `signature` (its text) for the file at `path` made by `key`.
std::expected<void, std::string> verify_file(const std::filesystem::path& path, std::string_view signature,
                                             const PublicKey& key);

// Whether `candidate` names a later version than `running` ("1.10.0" > "1.9.3"); an error for a version
// that is not dotted numbers.
std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view running);

// What the page receives from a check.
struct Offer {
  std::uint64_t rid = 0;  // the handle of the offer in the core
  std::string version;
  std::string date;
  std::string body;
  std::string current_version;
  Json raw_json;
  std::string url;
  std::string signature;  // the signature file's text

  Json to_page() const;  // {"rid", "currentVersion", "version", "date", "body", "rawJson"}
};

// One download progress message: {"event": "Started", "data": {"contentLength": n}}, then
// {"event": "Progress", "data": {"chunkLength": n}} for each piece received, then {"event": "Finished"}.
using EventSink = std::function<void(const Json& message)>;

// Downloads `url` into `destination` (an open, empty file), bounded by kMaxInstallerBytes and
// kDownloadTimeout. Answers the number of bytes written.
std::expected<std::size_t, std::string> download_to(const std::string& url, const std::filesystem::path& destination,
                                                    const EventSink& on_event);

class Updater {
 public:
  // `target` is the file an update replaces; none means the running program's own file.
  Updater(shell::UpdateSettings settings, std::string current_version,
          std::optional<std::filesystem::path> target = std::nullopt);

  // Reads the feed: the offer of a newer version for this platform, none when the feed's version is
  // not newer. A new offer replaces the kept one; none forgets it.
  std::expected<std::optional<Offer>, std::string> check(std::chrono::milliseconds timeout);

  // Downloads the kept offer's installer, checks its signature and replaces the target. `offer` is what
  // the page passed back: the offer object, or its handle; anything else than the kept offer is refused.
  std::expected<void, std::string> download_and_install(const Json& offer, const EventSink& on_event);

 private:
  const shell::UpdateSettings settings_;
  const std::string current_version_;
  const std::optional<std::filesystem::path> target_;
  std::mutex lock_;
  std::optional<Offer> offer_;
  std::uint64_t next_rid_ = 1;
  bool installing_ = false;
};

}  // namespace quillfen::updater
