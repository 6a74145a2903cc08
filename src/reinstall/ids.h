#pragma once

// The random ids of backups and rollback points.

#include <string>
#include <string_view>

namespace quillfen::reinstall {

// A random version-4 UUID in its 36-character lowercase hyphenated form.
std::string new_uuid();

// Whether `id` has that form, the only one that may name a folder.
bool is_uuid(std::string_view id);

}  // namespace quillfen::reinstall
