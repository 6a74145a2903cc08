// Peak memory of this process while it sends a folder: a stand-in service in a child process takes every
// chunk and forgets it, and this process runs the whole send (listing, hashing, sealing, uploading).
//
//   linkage_send_peak <folder> <scratch-folder>
//
// Prints the resident peak before and after the send, in KiB, as "key value" lines.

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/hardware.h"
#include "device_auth.h"
#include "linkage/crypto.h"
#include "linkage/keypair.h"
#include "linkage/transfer.h"

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfen;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <scratch-folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::filesystem::path scratch = argv[2];

  int ports[2];
  if (pipe(ports) != 0) return 1;
  const pid_t service = fork();
  if (service == 0) {
    httplib::Server server;
    server.Post(".*", [](const httplib::Request&, httplib::Response& response) { response.set_content("{}", "application/json"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    server.listen_after_bind();
    _exit(0);
  }
  int port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port || port <= 0) return 1;

  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("HOME_API_BASE", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  const std::string hardware_id = hardware::compute_fingerprint().id;
  {
    const std::scoped_lock guard(device_auth::credentials_lock());
    const auto now = static_cast<std::int64_t>(time(nullptr));
    device_auth::StoredCredentials login{.account_id = "bench", .account_token = "a", .account_token_expires_at = now + 3600,
                                         .device_id = "bench-device", .device_token = "d", .hardware_id = hardware_id,
                                         .expires_at = now + 30 * 86400};
    if (!device_auth::save_credentials(login)) return 1;
  }
  if (!linkage::linkage_enable(hardware_id)) return 1;
  const auto target = linkage::base64_encode(*linkage::x25519_public_from_secret(std::string(32, 't')));

  const long before = peak_kib();
  const auto sent = linkage::run_send(hardware_id, {"bench", folder, target}, [](const linkage::TransferProgress&) {});
  const long after = peak_kib();
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  if (!sent) {
    std::fprintf(stderr, "send failed: %s\n", sent.error().c_str());
    return 1;
  }
  std::printf("peak_before_kib %ld\npeak_after_kib %ld\n", before, after);
  return 0;
}
