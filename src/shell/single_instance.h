#pragma once

// One running copy of the program per user. On the session bus the application id names it, and a later
// start asks the running copy to show its window; without a bus a lock file in the data folder stands for
// it. Either way the later start ends with exit code 0 before it touches anything of the running copy.

#include <functional>
#include <string_view>

namespace quillfen::shell {

enum class InstanceClaim { Claimed, RunningElsewhere };

// Main thread, once, before this start reads or writes the data folder.
InstanceClaim claim_single_instance(std::string_view application_id);

// Main thread: from now on a later start's request runs `show_window` on the main thread.
void on_instance_activation(std::function<void()> show_window);

// Gives the instance up while this process is still ending, so that the program started anew by a restart
// can claim it. Any thread.
void release_single_instance();

}  // namespace quillfen::shell
