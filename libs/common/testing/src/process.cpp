/*
 * Starts a child with posix_spawn and waits for it, folding its status into one shell-style exit
 * code. The child gets the executable path as argv[0], then the arguments, and this process's
 * environment.
 */
#include "common_testing/process.h"

#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace common_testing {

std::expected<pid_t, int> spawn(const std::string& exe, const std::vector<std::string>& args,
                                const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> argv_text = {exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv_text is not resized after this loop, so these pointers stay valid through the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  if (spawned != 0) return std::unexpected(spawned);
  return pid;
}

int wait_exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal reads as 128 plus the signal number, so signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace common_testing
