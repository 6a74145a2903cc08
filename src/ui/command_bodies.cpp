/*
 * Finds an argument by a linear scan in added order; the first match wins, and none throws.
 */
#include "ui/command_bodies.h"

#include <stdexcept>

#include <fmt/format.h>

namespace quillfen::ui {

const ArgValue& Args::find(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  throw std::logic_error(fmt::format("the command declares no argument `{}`", key));
}

}  // namespace quillfen::ui
