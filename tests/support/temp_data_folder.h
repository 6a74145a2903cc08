#pragma once

// A fresh data folder for one test: the platform's per-user application data folder (and the folder of
// the user's protection key, as "keys" beside it) point into a new temporary folder for the fixture's
// lifetime, and the folder is removed afterwards.

#include <filesystem>

#include "platform/platform.h"

namespace quillfen::testing {

class TempDataFolder {
 public:
  TempDataFolder();
  ~TempDataFolder();

  // The base the data folder lives in (the platform's per-user application data folder).
  const std::filesystem::path& base() const { return base_; }
  // Where the state files go.
  std::filesystem::path data_folder() const;

 private:
  std::filesystem::path base_;
  platform::ScopedHost host_;
};

}  // namespace quillfen::testing
