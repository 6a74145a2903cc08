#pragma once

// The text of a GLib error, which is freed with it.

#include <glib.h>

#include <string>

namespace quillfen::shell {

inline std::string take_error_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace quillfen::shell
