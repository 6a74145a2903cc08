/*
 * Self-update: Updater::check reads the feed, compares versions and keeps a newer offer with a
 * fresh handle under `lock_`. download_and_install takes that handle back from the page, downloads
 * the installer into a temporary file through download_to and write_piece, verifies it with
 * verify_file and hands it to the platform to replace the program file. verify_file parses the
 * signature text, builds the signed message from the file and checks two Ed25519 signatures.
 * `lock_` guards `offer_`, `next_rid_` and `installing_`; network work runs outside it.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "cloud_client.h"
#include "encoding.h"
#include "json/record.h"
#include "log.h"
#include "platform/platform.h"

namespace quillfen::updater {

namespace {

constexpr std::string_view kTarget = "quillfen_client::updater";
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// Splits on '\n' and drops one trailing '\r' per line, keeping empty lines in the middle; a final
// newline adds no empty line, so "a\r\nb\n" gives ["a", "b"].
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct SignatureFile {
  // True for the "ED" algorithm, where the signature covers the file's BLAKE2b-512 digest instead
  // of its bytes.
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

std::expected<SignatureFile, std::string> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("the signature is not a signature file"));
  }
  const auto first = encoding::decode_base64(lines[1]);
  // The decoded line must be exactly 74 bytes: 2 of algorithm, 8 of key id and 64 of signature.
  if (!first || first->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return std::unexpected(std::string("the signature line is malformed"));
  }
  SignatureFile parsed;
  const std::string_view algorithm = std::string_view(*first).substr(0, 2);
  if (algorithm == "ED") {
    parsed.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  }
  parsed.key_id = first->substr(2, kKeyIdBytes);
  parsed.signature = first->substr(2 + kKeyIdBytes);
  // Kept without its prefix; verify_file appends this text to the signature bytes for the global
  // check.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = encoding::decode_base64(lines[3]);
  if (!global || global->size() != kSignatureBytes) {
    return std::unexpected(std::string("the trusted comment's signature is malformed"));
  }
  parsed.global_signature = *global;
  return parsed;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Ed25519 takes no separate digest in OpenSSL, so the context is set up with a null digest and
// verified in one EVP_DigestVerify call over the whole message; a key of the wrong length fails to
// load and counts as not verified.
bool ed25519_verifies(const PublicKey& key, std::string_view message, std::string_view signature) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.key.data()), key.key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The signed message of the file at `path`: its BLAKE2b-512 digest, or its whole content for the
// legacy form (bounded by the installer limit, which the download already enforced).
std::expected<std::string, std::string> signed_message(const std::filesystem::path& path, bool prehashed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  if (!prehashed) {
    std::string content;
    char buffer[64 * 1024];
    // The loop also takes the short last read, whose bytes gcount reports after the stream has
    // failed; the running size check stops an oversized file before all of it is in memory.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      content.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (content.size() > kMaxInstallerBytes) return std::unexpected(std::string("the installer is too large"));
    }
    return content;
  }
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1) {
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  char buffer[64 * 1024];
  // Streams the file through the digest in 64 KiB pieces, so the prehashed form never holds the
  // whole file.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return std::unexpected(std::string("cannot compute the digest"));
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Parses dotted decimals after an optional 'v' or 'V': "v1.10.0" gives [1, 10, 0], while "1..2",
// "1.2-beta", a trailing "1.", an empty string or an out-of-range part give none, since each part
// must be a digit run from_chars accepts, followed only by '.' or the end.
std::optional<std::vector<unsigned long>> version_numbers(std::string_view version) {
  if (version.starts_with('v') || version.starts_with('V')) version.remove_prefix(1);
  std::vector<unsigned long> numbers;
  while (true) {
    unsigned long number = 0;
    const auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), number);
    if (error != std::errc() || end == version.data()) return std::nullopt;
    numbers.push_back(number);
    version.remove_prefix(static_cast<std::size_t>(end - version.data()));
    if (version.empty()) return numbers;
    if (version.front() != '.') return std::nullopt;
    version.remove_prefix(1);
  }
}

// An address the updater may fetch: https, or http to this machine.
std::expected<void, std::string> check_address(std::string_view url) {
  const auto checked = cloud::check_api_base(url.substr(0, url.find_first_of("?#")));
  if (!checked) return std::unexpected(fmt::format("the address {} is refused: {}", url, checked.error()));
  return {};
}

// Answers the first name whose member is a string, skipping members of other types; none gives an
// empty string, which callers read as absent.
std::string text_member(const Json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const auto found = object.find(name); found != object.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

// A temporary file, removed when it goes.
struct TemporaryFile {
  std::filesystem::path path;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// mkostemp fills in the XXXXXX and creates the file close-on-exec; the descriptor is closed at
// once because download_to opens the file again by path, and the TemporaryFile unlinks it when
// dropped.
std::expected<std::unique_ptr<TemporaryFile>, std::string> make_temporary() {
  std::error_code error;
  const auto folder = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(fmt::format("no temporary folder: {}", error.message()));
  std::string name = (folder / "kelpwise-update-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
  ::close(fd);
  auto file = std::make_unique<TemporaryFile>();
  file->path = name;
  return file;
}

// A busy flag held for one piece of work: set when made (under the caller's lock), cleared under the same
// lock when it goes, however the work ends.
class BusyFlag {
 public:
  // Does not lock: the caller must already hold `lock`. The destructor takes the same mutex, so a
  // BusyFlag must not be destroyed while that mutex is held.
  BusyFlag(std::mutex& lock, bool& flag) : lock_(lock), flag_(flag) { flag_ = true; }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  ~BusyFlag() {
    const std::lock_guard guard(lock_);
    flag_ = false;
  }

 private:
  std::mutex& lock_;
  bool& flag_;
};

// Shared by download_to and write_piece through CURLOPT_WRITEDATA; the flags tell download_to why
// the transfer stopped, since each refusal in write_piece reaches libcurl only as a short write.
struct DownloadState {
  std::FILE* out = nullptr;
  CURL* curl = nullptr;
  const EventSink* on_event = nullptr;
  std::size_t written = 0;
  bool started = false;
  bool too_large = false;
  bool write_failed = false;
};

std::size_t write_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<DownloadState*>(user);
  const std::size_t length = size * count;
  // On the first piece the announced length is checked before anything is written: above
  // kMaxInstallerBytes the transfer stops, and -1 (unknown) goes out as null in the Started
  // message.
  if (!state.started) {
    state.started = true;
    curl_off_t content_length = -1;
    curl_easy_getinfo(state.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length);
    if (content_length > static_cast<curl_off_t>(kMaxInstallerBytes)) {
      state.too_large = true;
      return 0;
    }
    (*state.on_event)(Json{{"event", "Started"},
                           {"data", {{"contentLength", content_length >= 0 ? Json(content_length) : Json(nullptr)}}}});
  }
  // Also guards the running total, for a missing or wrong announced length: with 268435000 bytes
  // written, a 1000-byte piece passes the 268435456-byte limit and stops the transfer.
  if (state.written + length > kMaxInstallerBytes) {
    state.too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, length, state.out) != length) {
    state.write_failed = true;
    return 0;
  }
  state.written += length;
  (*state.on_event)(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  return length;
}

}  // namespace

// The second line must decode to 42 bytes: "Ed", the 8-byte key id and the 32-byte key; later
// lines are ignored.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
  const auto lines = split_lines(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("the public key is not a key file"));
  }
  const auto key = encoding::decode_base64(lines[1]);
  if (!key || key->size() != 2 + kKeyIdBytes + kKeyBytes || !key->starts_with("Ed")) {
    return std::unexpected(std::string("the public key is not an Ed25519 key"));
  }
  return PublicKey{.key_id = key->substr(2, kKeyIdBytes), .key = key->substr(2 + kKeyIdBytes)};
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view encoded_file) {
  const auto file = encoding::decode_base64(encoded_file);
  if (!file) return std::unexpected(fmt::format("the public key is {}", file.error()));
  return parse_public_key(*file);
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path, std::string_view signature,
                                             const PublicKey& key) {
  const auto parsed = parse_signature(signature);
  if (!parsed) return std::unexpected(parsed.error());
  // Compared before the file is read, so a signature by another key fails without reading the
  // installer.
  if (parsed->key_id != key.key_id) {
    return std::unexpected(std::string("the installer is signed with another key"));
  }
  const auto message = signed_message(path, parsed->prehashed);
  if (!message) return std::unexpected(message.error());
  if (!ed25519_verifies(key, *message, parsed->signature)) {
    return std::unexpected(std::string("the installer's signature does not match"));
  }
  // Covers the signature bytes followed by the trusted comment, so the comment cannot change
  // without this check failing.
  if (!ed25519_verifies(key, parsed->signature + parsed->trusted_comment, parsed->global_signature)) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view running) {
  const auto a = version_numbers(candidate);
  if (!a) return std::unexpected(fmt::format("the version `{}` is not a version", candidate));
  const auto b = version_numbers(running);
  if (!b) return std::unexpected(fmt::format("the version `{}` is not a version", running));
  // Missing parts count as 0: "1.2" equals "1.2.0", so neither is newer; "1.10.0" against "1.9.3"
  // first differs at 10 > 9 and answers true.
  const std::size_t size = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned long x = i < a->size() ? (*a)[i] : 0;
    const unsigned long y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Empty date and body reach the page as null; the address and the signature stay in the core.
Json Offer::to_page() const {
  return Json{{"rid", rid},         {"currentVersion", current_version},
              {"version", version}, {"date", date.empty() ? Json(nullptr) : Json(date)},
              {"body", body.empty() ? Json(nullptr) : Json(body)}, {"rawJson", raw_json}};
}

std::expected<std::size_t, std::string> download_to(const std::string& url, const std::filesystem::path& destination,
                                                    const EventSink& on_event) {
  if (auto checked = check_address(url); !checked) return std::unexpected(checked.error());
  if (!cloud::http_client()) return std::unexpected(std::string("the HTTP client is not available"));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(destination.c_str(), "wbe"), &std::fclose);
  if (!out) return std::unexpected(fmt::format("cannot write {}: {}", destination.string(), std::strerror(errno)));
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("the HTTP client is not available"));

  DownloadState state{.out = out.get(), .curl = curl.get(), .on_event = &on_event};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout).count()));
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cloud::kRequestTimeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A download site may send the file from elsewhere, but only over https.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // HTTP error statuses fail the transfer instead of writing the error page into the installer
  // file.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  // With a known length libcurl refuses an oversized file itself, as CURLE_FILESIZE_EXCEEDED;
  // write_piece covers unknown lengths.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxInstallerBytes));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_piece);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
  const CURLcode result = curl_easy_perform(curl.get());
  // The flags come before the curl result because a refusal in write_piece surfaces from libcurl
  // only as a write error and would otherwise read as a plain download failure.
  if (state.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("the installer is larger than {} bytes", kMaxInstallerBytes));
  }
  if (state.write_failed) return std::unexpected(fmt::format("cannot write {}", destination.string()));
  if (result != CURLE_OK) {
    return std::unexpected(fmt::format("the download failed: {}", error[0] != '\0' ? error : curl_easy_strerror(result)));
  }
  // Flushes the stdio buffer so a failed last write is reported here, before Finished is sent.
  if (std::fflush(out.get()) != 0) return std::unexpected(fmt::format("cannot write {}", destination.string()));
  // An empty body never calls write_piece, so Started with length 0 is sent here to keep the
  // Started, Finished order.
  if (!state.started) on_event(Json{{"event", "Started"}, {"data", {{"contentLength", 0}}}});
  on_event(Json{{"event", "Finished"}});
  return state.written;
}

Updater::Updater(shell::UpdateSettings settings, std::string current_version,
                 std::optional<std::filesystem::path> target)
    : settings_(std::move(settings)), current_version_(std::move(current_version)), target_(std::move(target)) {}

std::expected<std::optional<Offer>, std::string> Updater::check(std::chrono::milliseconds timeout) {
  if (auto checked = check_address(settings_.feed_url); !checked) return std::unexpected(checked.error());
  auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());
  // Clamps the page's timeout between 1 ms and kMaxCheckTimeout: 0 becomes 1 ms and 300000 ms
  // becomes 120000 ms.
  client->timeout = std::clamp(timeout, std::chrono::milliseconds(1), kMaxCheckTimeout);
  client->max_answer_bytes = kMaxFeedBytes;
  const auto response = client->send(cloud::Request{.url = settings_.feed_url});
  if (!response) return std::unexpected(fmt::format("the update feed cannot be read: {}", response.error()));
  if (!cloud::is_success(response->status)) {
    return std::unexpected(fmt::format("the update feed answered {}", cloud::status_text(response->status)));
  }
  auto read = json::read<Json>(response->body);
  if (!read) return std::unexpected(fmt::format("the update feed is not JSON: {}", read.error()));
  const Json feed = std::move(*read);
  if (!feed.is_object()) return std::unexpected(std::string("the update feed is not a JSON object"));

  Offer offer;
  offer.version = text_member(feed, {"version"});
  if (offer.version.empty()) return std::unexpected(std::string("the update feed names no version"));
  const auto newer = is_newer(offer.version, current_version_);
  if (!newer) return std::unexpected(fmt::format("the update feed: {}", newer.error()));
  // Taken only after the request, so a slow feed does not hold the lock.
  const std::lock_guard guard(lock_);
  // A feed that is not newer forgets the kept offer, so a handle the page still holds is refused
  // afterwards.
  if (!*newer) {
    offer_.reset();
    log::info(kTarget, "[updater] the feed offers {}, not newer than {}", offer.version, current_version_);
    return std::nullopt;
  }
  const auto platforms = feed.find("platforms");
  const Json* entry = nullptr;
  if (platforms != feed.end() && platforms->is_object()) {
    if (const auto found = platforms->find(std::string(kPlatform)); found != platforms->end() && found->is_object()) {
      entry = &*found;
    }
  }
  if (entry == nullptr) return std::unexpected(fmt::format("the update feed has no installer for {}", kPlatform));
  offer.url = text_member(*entry, {"url"});
  if (offer.url.empty()) return std::unexpected(fmt::format("the update feed has no installer address for {}", kPlatform));
  if (auto checked = check_address(offer.url); !checked) return std::unexpected(checked.error());
  offer.signature = text_member(*entry, {"signature"});
  // Text without the untrusted-comment prefix is taken for base64 of the file; when it does not
  // decode, it stays as given and parse_signature refuses it for lacking that prefix.
  if (!offer.signature.empty() && !offer.signature.starts_with(kUntrustedPrefix)) {
    if (auto decoded = encoding::decode_base64(offer.signature); decoded) offer.signature = std::move(*decoded);
  }
  offer.date = text_member(feed, {"pub_date", "date"});
  offer.body = text_member(feed, {"notes", "body"});
  offer.current_version = current_version_;
  offer.raw_json = feed;
  // Each new offer gets a fresh handle, so after a second check the handle from the first is no
  // longer accepted.
  offer.rid = next_rid_++;
  offer_ = offer;
  log::info(kTarget, "[updater] the feed offers {} (running {})", offer.version, current_version_);
  return offer;
}

std::expected<void, std::string> Updater::download_and_install(const Json& offer_argument, const EventSink& on_event) {
  Offer offer;
  // Declared outside the locked block so it outlives the lock_guard: its destructor takes `lock_`
  // again, which would deadlock while the guard still held it.
  std::optional<BusyFlag> installing;
  {
    const std::lock_guard guard(lock_);
    // The argument is the offer object, whose "rid" member is read, or the bare handle; an object
    // without "rid" is refused. {"rid": 3} or 3 passes only while the kept offer's handle is 3.
    const Json* rid = &offer_argument;
    if (offer_argument.is_object()) {
      const auto found = offer_argument.find("rid");
      rid = found == offer_argument.end() ? nullptr : &*found;
    }
    if (!offer_ || rid == nullptr || !rid->is_number_unsigned() || rid->get<std::uint64_t>() != offer_->rid) {
      return std::unexpected(std::string("the update offer is not current; check for updates again"));
    }
    if (installing_) return std::unexpected(std::string("an update is already being installed"));
    installing.emplace(lock_, installing_);
    // Copied so that a check running during the install cannot change what is installed.
    offer = *offer_;
  }
  const auto done = [](std::expected<void, std::string> result) {
    if (!result) log::error(kTarget, "[updater] the update was not installed: {}", result.error());
    return result;
  };

  // The key, the signature and the target are checked before any download, so a bad configuration
  // fails at once.
  const auto key = decode_public_key(settings_.public_key);
  if (!key) return done(std::unexpected(key.error()));
  if (offer.signature.empty()) return done(std::unexpected(std::string("the installer has no signature")));
  const auto target = target_.value_or(platform::program_file());
  if (target.empty()) return done(std::unexpected(std::string("the program file is not known")));

  auto temporary = make_temporary();
  if (!temporary) return done(std::unexpected(temporary.error()));
  const auto written = download_to(offer.url, (*temporary)->path, on_event);
  if (!written) return done(std::unexpected(written.error()));
  if (auto verified = verify_file((*temporary)->path, offer.signature, *key); !verified) {
    return done(std::unexpected(verified.error()));
  }
  if (auto replaced = platform::replace_executable(target, (*temporary)->path); !replaced) {
    return done(std::unexpected(replaced.error()));
  }
  log::info(kTarget, "[updater] installed {} ({} bytes) over {}", offer.version, *written, target.string());
  return done({});
}

}  // namespace quillfen::updater
