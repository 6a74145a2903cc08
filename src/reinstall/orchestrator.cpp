#include "reinstall/orchestrator.h"

namespace quillfen::reinstall {

// Stand-in until the engine is built.
std::expected<std::string, std::string> reinstall_fail_refund(std::string_view, std::string_view, std::string_view) {
  return std::unexpected(std::string("not built"));
}

}  // namespace quillfen::reinstall
