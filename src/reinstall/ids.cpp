/*
 * Makes random UUIDs with libuuid and checks their lowercase hyphenated text form.
 */
#include "reinstall/ids.h"

#include <uuid/uuid.h>

namespace quillfen::reinstall {

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating null that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Hyphens sit at 8, 13, 18 and 23; uppercase hex is rejected.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quillfen::reinstall
