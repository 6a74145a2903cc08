#pragma once

// What tests of child programs look at in /proc: the state of a process and the children of this one.

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "support/files.h"

namespace quillfen::testing {

// The state letter of a process, or none when it is gone.
inline std::optional<char> process_state(int pid) {
  const std::string stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// The processes whose parent is this one, running or dead and not yet reaped.
inline std::set<int> child_processes() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) found.insert(std::stoi(entry.path().filename().string()));
  }
  return found;
}

}  // namespace quillfen::testing
