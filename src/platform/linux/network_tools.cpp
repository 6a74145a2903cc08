#include "platform/platform.h"

namespace quillfen::platform {

RunRequest ping_once_request(std::string_view target) {
  // -n: no name look-ups, which could hang on a broken resolver; -W 4: the reply wait Windows' ping uses.
  // The C locale keeps the output untranslated.
  return RunRequest{.program = "ping",
                    .arguments = {"-n", "-c", "1", "-W", "4", std::string(target)},
                    .extra_environment = {{"LC_ALL", "C"}},
                    .time_limit = kToolTimeLimit};
}

}  // namespace quillfen::platform
