/*
 * Hashes program files with SHA-256, asks the cloud for each hash's reputation and sends matches
 * as hit samples, logging each failure without passing it on. query_reputation drives the flow: it
 * hashes each item with sha256_file and sends one device-authenticated GET per hash. For a "hit"
 * verdict it calls report_intel_hits, which posts a body built by hit_report_body.
 * start_in_background hands work to a replaceable starter kept in a function-local static and
 * guarded by starter_mutex.
 */
#include "reputation.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "device_auth.h"
#include "encoding.h"
#include "log.h"
#include "platform/platform.h"
#include "security_intel.h"
#include "self_service.h"

namespace quillfen::reputation {

namespace {

using security_intel::kTarget;

// Deleters for unique_ptr, so the file and the digest context are released on every return path of
// sha256_file.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Both ends are inclusive: 200 and 299 count as success, 300 does not.
bool is_2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  // errno is zeroed before each call that may set it, so the text reported belongs to the call
  // that failed.
  const auto system_error = [] { return std::unexpected(std::error_code(errno, std::generic_category()).message()); };
  errno = 0;
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return system_error();
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  std::vector<char> block(kHashBlockBytes);
  for (;;) {
    errno = 0;
    const std::size_t read = std::fread(block.data(), 1, block.size(), file.get());
    if (read > 0 && EVP_DigestUpdate(ctx.get(), block.data(), read) != 1) {
      return std::unexpected(std::string("SHA-256 failed"));
    }
    // A full block means more may follow; a short one is either end of file or an error, and
    // ferror tells which.
    if (read == block.size()) continue;
    if (std::ferror(file.get()) == 0) break;
    // Bytes read before the interrupted read were already hashed above, so clearing the error and
    // reading on loses nothing.
    if (errno != EINTR) return system_error();
    std::clearerr(file.get());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return std::unexpected(std::string("SHA-256 failed"));
  // size is the digest length written by OpenSSL, 32 bytes for SHA-256, which gives 64 hex
  // characters.
  return encoding::to_hex({reinterpret_cast<const char*>(digest.data()), size});
}

cloud::Json hit_report_body(const std::vector<IntelHit>& hits, std::string_view os) {
  cloud::Json list = cloud::Json::array();
  for (const auto& hit : hits) {
    cloud::Json item = cloud::Json::object();
    item["keyword"] = hit.keyword;
    item["object_name"] = hit.object_name;
    item["object_type"] = hit.object_type;
    item["severe"] = hit.severe;
    if (hit.sha256) item["sha256"] = *hit.sha256;
    list.push_back(std::move(item));
  }
  cloud::Json body = cloud::Json::object();
  body["hits"] = std::move(list);
  body["os"] = std::string(os);
  return body;
}

void report_intel_hits(const std::vector<IntelHit>& hits) {
  const std::string hardware_id = self_service::current_hardware_id();
  const auto& os_name = platform::host().os_long_version;
  // os_long_version may be an empty callable or may give no value; in both cases the body says
  // "windows".
  const std::string os = (os_name ? os_name() : std::nullopt).value_or("windows");
  const auto answer = device_auth::device_post(hardware_id, kHitsPath, hit_report_body(hits, os));
  if (!answer) {
    log::warn(kTarget, "[security_intel] 样本上报失败: {}（不阻断）", answer.error());
  } else if (!is_2xx(answer->status)) {
    log::warn(kTarget, "[security_intel] 样本上报返回 {}（不阻断）", cloud::status_text(answer->status));
  } else {
    log::info(kTarget, "[security_intel] 已上报 {} 条命中样本", hits.size());
  }
}

void query_reputation(const std::vector<LookupItem>& items) {
  const std::string hardware_id = self_service::current_hardware_id();
  for (const auto& item : items) {
    const auto hash = sha256_file(item.executable);
    // A file that cannot be hashed is skipped with no log line and no query.
    if (!hash) continue;
    const auto answer = device_auth::device_get(hardware_id, kReputationPath, {{"sha256", *hash}});
    if (!answer) {
      log::warn(kTarget, "[security_intel] 信誉查询失败（不阻断）: {}", answer.error());
      continue;
    }
    if (!is_2xx(answer->status)) {
      log::warn(kTarget, "[security_intel] 信誉查询返回 {}（不阻断）", cloud::status_text(answer->status));
      continue;
    }
    const auto document = json::read<json::Any>(answer->body);
    if (!document || !document->is_object()) continue;
    const auto verdict = document->find("verdict");
    // Only a string verdict exactly equal to "hit" counts; a missing, non-string or different
    // verdict skips the item.
    if (verdict == document->end() || !verdict->is_string() || verdict->get<std::string>() != "hit") continue;
    const auto severe_value = document->find("severe");
    const bool severe = severe_value != document->end() && severe_value->is_boolean() && severe_value->get<bool>();
    log::warn(kTarget, "[security_intel] 信誉命中：{}（sha256 {}，severe={}）", item.process_name, hash->substr(0, 12),
              severe);
    // Each hit is sent at once on this thread as its own one-element report, before the next item
    // is hashed.
    report_intel_hits({IntelHit{.keyword = std::string(kReputationKeyword),
                                .object_type = "process",
                                .object_name = item.process_name,
                                .sha256 = *hash,
                                .severe = severe}});
  }
}

namespace {

void start_detached(std::function<void()> work) {
  try {
    // detach lets the thread outlive this call; a thread that cannot be created throws
    // system_error, which is caught here.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // Reports never hold up the scan or the patrol; without a thread this one is simply not sent.
  }
}

std::mutex starter_mutex;
BackgroundStarter& background_starter() {
  // Function-local static, so the default starter exists from first use; it is read or replaced
  // only while starter_mutex is held.
  static BackgroundStarter starter = start_detached;
  return starter;
}

}  // namespace

void start_in_background(std::function<void()> work) {
  BackgroundStarter starter;
  {
    const std::lock_guard lock(starter_mutex);
    starter = background_starter();
  }
  // The starter is copied under the lock but called outside it. A starter that runs work inline or
  // blocks therefore does not keep starter_mutex held, and replace_background_starter can still
  // run.
  starter(std::move(work));
}

BackgroundStarter replace_background_starter(BackgroundStarter starter) {
  const std::lock_guard lock(starter_mutex);
  return std::exchange(background_starter(), std::move(starter));
}

}  // namespace quillfen::reputation
