// Before main and so before any test: the hit reports and reputation look-ups that a scan starts run on the
// thread that starts them, so none outlives its test. Tests of the threads themselves use JoinedBackground.

#include <functional>

#include "reputation.h"

namespace quillfen::testing {
namespace {

[[maybe_unused]] const bool reports_inline = [] {
  reputation::replace_background_starter([](std::function<void()> work) { work(); });
  return true;
}();

}  // namespace
}  // namespace quillfen::testing
