/*
 * Creates a unique folder under the system temporary directory and, while the object lives,
 * installs a host whose known folders point into it, removing the whole tree afterwards.
 */
#include "support/temp_data_folder.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "state_file.h"

namespace quillfen::testing {

namespace {

std::filesystem::path make_temporary_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-test-XXXXXX").string();
  // `mkdtemp` fills in the trailing XXXXXX in place, so the buffer then names the created folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

platform::Host host_with_folder(const std::filesystem::path& base) {
  auto host = platform::real_host();
  host.known_folder = [base](platform::KnownFolder folder) -> std::expected<std::filesystem::path, std::string> {
    return folder == platform::KnownFolder::UserKeys ? base / "keys" : base;
  };
  return host;
}

}  // namespace

TempDataFolder::TempDataFolder() : base_(make_temporary_folder()), host_(host_with_folder(base_)) {}

TempDataFolder::~TempDataFolder() {
  std::error_code ignored;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(base_, ignored);
}

std::filesystem::path TempDataFolder::data_folder() const { return base_ / state_file::kDataFolderName; }

}  // namespace quillfen::testing
