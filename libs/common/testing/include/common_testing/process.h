#pragma once
// Starting the built executables from tests and waiting for them.
#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace common_testing {

// Starts `exe` (argv[0]) with `args` and the caller's file actions, in the
// caller's environment: the child's pid, or the error number of the failure.
std::expected<pid_t, int> spawn(const std::string& exe, const std::vector<std::string>& args,
                                const posix_spawn_file_actions_t& actions);

// Waits for `pid`, retrying while interrupted: its exit status, or 128 plus
// the signal number when a signal ended it.
int wait_exit_status(pid_t pid);

}  // namespace common_testing
