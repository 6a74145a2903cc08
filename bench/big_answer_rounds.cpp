// Resident memory of this process while many requests at once are answered with bodies far over the answer
// limit, round after round: a stand-in service in a child process answers every call with a body that never
// ends (no length given up front, so the refusal comes only once the limit is read), and this process sends
// the calls through the real client, each on a thread of its own, as the command lane does.
//
//   big_answer_rounds [calls] [rounds] [settle-seconds]
//
// Prints "key value" lines, memory in KiB: the idle figure before the first round, then for each round its
// peak during the calls, the figure right after and the figure `settle-seconds` later, the threads seen, and
// how many calls were refused for their size (on a busy machine some may end on their time limit instead).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client.h"
#include "platform/platform.h"
#include "support/stand_in_cloud.h"

namespace {

constexpr std::size_t kPieceBytes = 1024 * 1024;

long status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == name + ":") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

long rss_kib() { return status_field("VmRSS"); }
long thread_count() { return status_field("Threads"); }

// Runs the stand-in service until the parent closes `commands`; writes its port to `ports`.
[[noreturn]] void serve(int ports, int commands) {
  quillfen::testing::StandInCloud cloud;
  // One piece sent again and again keeps the service's own memory small whatever the clients read.
  cloud.script("GET", "/api/big", {{.stream = {{.bytes = std::string(kPieceBytes, 'a')}}, .endless = true}});
  const std::string base = cloud.base_url();
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  if (write(ports, &port, sizeof port) != sizeof port) _exit(1);
  char byte = 0;
  while (read(commands, &byte, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 38;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  const int settle = argc > 3 ? std::atoi(argv[3]) : 60;
  if (calls <= 0 || rounds <= 0 || settle < 0) {
    std::fprintf(stderr, "usage: %s [calls] [rounds] [settle-seconds]\n", argv[0]);
    return 2;
  }

  int ports[2];
  int commands[2];
  if (pipe(ports) != 0 || pipe(commands) != 0) return 1;
  const pid_t service = fork();
  if (service < 0) return 1;
  if (service == 0) {
    close(commands[1]);
    serve(ports[1], commands[0]);
  }
  close(commands[0]);
  int port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/big";

  // As the program does at its start.
  quillfen::platform::give_large_blocks_back();
  const auto client = quillfen::cloud::http_client();
  if (!client) return 1;

  std::printf("calls %d\nbody_limit_kib %zu\nidle_kib %ld\n", calls, quillfen::cloud::kMaxAnswerBytes / 1024, rss_kib());
  for (int round = 1; round <= rounds; ++round) {
    std::atomic<int> refused = 0;
    std::atomic<bool> done = false;
    long peak = 0;
    long most_threads = 0;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, rss_kib());
        most_threads = std::max(most_threads, thread_count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<std::thread> senders;
    for (int i = 0; i < calls; ++i) {
      senders.emplace_back([&] {
        const auto answer = client->send(quillfen::cloud::Request{.url = url});
        if (!answer && answer.error().starts_with("the answer is larger than")) {
          ++refused;
        } else {
          std::fprintf(stderr, "round %d: a call was not refused: %s\n", round, answer ? "answered" : answer.error().c_str());
        }
      });
    }
    for (auto& sender : senders) sender.join();
    done = true;
    sampler.join();
    peak = std::max(peak, rss_kib());
    const long after = rss_kib();
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    std::printf("round %d peak_kib %ld after_kib %ld settled_kib %ld threads %ld refused %d\n", round, peak, after, rss_kib(),
                most_threads, refused.load());
    std::fflush(stdout);
  }

  close(commands[1]);
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  return 0;
}
