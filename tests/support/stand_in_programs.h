#pragma once

// The stand-in programs of tests/fixtures/bin: small shell scripts that take the place of the system's
// tools, each printing what its arguments ask for. In the unit tests the real runner starts nothing else
// (stand_in_programs.cpp confines it to this folder before any test runs), so no real tool ever runs.

#include <filesystem>
#include <optional>
#include <string>

namespace quillfen::testing {

const std::filesystem::path& stand_in_programs_folder();

// Puts the stand-in folder first on PATH for its lifetime, so that a program named without a folder is
// the stand-in of that name; PATH is restored afterwards.
class StandInPath {
 public:
  StandInPath();
  ~StandInPath();
  StandInPath(const StandInPath&) = delete;
  StandInPath& operator=(const StandInPath&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace quillfen::testing
