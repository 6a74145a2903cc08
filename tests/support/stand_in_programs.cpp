#include "support/stand_in_programs.h"

#include <cstdlib>

#include "platform/platform.h"

namespace quillfen::testing {

namespace {

// Before main and so before any test: the real runner may start the stand-ins and nothing else.
[[maybe_unused]] const bool confined = [] {
  platform::confine_programs_to(stand_in_programs_folder());
  return true;
}();

}  // namespace

const std::filesystem::path& stand_in_programs_folder() {
  static const std::filesystem::path folder = QUILLFEN_STAND_IN_PROGRAMS;
  return folder;
}

StandInPath::StandInPath() {
  if (const char* path = std::getenv("PATH")) saved_ = path;
  const std::string folder = stand_in_programs_folder().string();
  ::setenv("PATH", saved_ ? (folder + ":" + *saved_).c_str() : folder.c_str(), 1);
}

StandInPath::~StandInPath() {
  if (saved_) {
    ::setenv("PATH", saved_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace quillfen::testing
