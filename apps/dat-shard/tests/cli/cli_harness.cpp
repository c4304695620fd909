/*
 * Launches a tool binary as a child process with stdin on /dev/null, stdout on a pipe and stderr
 * on a pipe or a pseudo-terminal, reads both until they close, then stores the exit status in a
 * RunResult. dat_shard and dat_synth bind run to the two executables, while describe and lines
 * shape the results for assertions. The other helpers compare two directory trees entry by entry,
 * flip one byte of a file, and start dat-shard with all output discarded for the kill tests. reap
 * then waits for that child and fails the test on any end other than a clean exit or SIGKILL.
 */
#include "cli_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "common_testing/process.h"
#include "manifest/layout_paths.h"

namespace cli_testing {

namespace {

// Reads from every open descriptor until each reports end of file (or, for
// a pseudo-terminal master, EIO once the child's side is closed).
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Pairs each descriptor with the string its bytes go to, so one stream can leave the list while
  // the other is still read.
  struct Stream {
    int fd;
    std::string* sink;
  };
  std::vector<Stream> open_streams;
  // out_fd is -1 in ReaderGone mode, and then only stderr is drained.
  if (out_fd >= 0) open_streams.push_back({out_fd, &out});
  open_streams.push_back({err_fd, &err});
  char buffer[65536];
  while (!open_streams.empty()) {
    std::vector<pollfd> fds;
    for (const auto& s : open_streams) fds.push_back({s.fd, POLLIN, 0});
    // Blocks with no timeout until a stream is readable or hung up. An interrupted poll is
    // retried; any other error stops draining with what was already read.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Iterates downward so that erasing entry i leaves the indexes still to be visited, all below
    // i, valid in both fds and open_streams.
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open_streams[i].sink->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open_streams.erase(open_streams.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

}  // namespace

RunResult run(const std::string& exe, const std::vector<std::string>& args, Stderr mode, Stdout out_mode) {
  RunResult result;
  int out_pipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the child. Only the dup2 copies on
  // descriptors 1 and 2 survive exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  if (out_mode == Stdout::ReaderGone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  int err_read = -1;
  int err_write = -1;
  if (mode == Stderr::Pipe) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return result;
    }
    err_read = err_pipe[0];
    err_write = err_pipe[1];
  } else {
    // openpty takes no close-on-exec flag, so fcntl sets it on both ends afterwards.
    if (::openpty(&err_read, &err_write, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return result;
    }
    ::fcntl(err_read, F_SETFD, FD_CLOEXEC);
    ::fcntl(err_write, F_SETFD, FD_CLOEXEC);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write, STDERR_FILENO);

  const auto pid = common_testing::spawn(exe, args, actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_write);
  if (!pid) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_read);
    ADD_FAILURE() << "posix_spawn " << exe << ": " << std::strerror(pid.error());
    return result;
  }
  drain(out_pipe[0], err_read, result.out, result.err);
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  ::close(err_read);
  // The wait happens only after draining, so the child never sits blocked on a full pipe while the
  // parent waits on it.
  result.status = common_testing::wait_exit_status(*pid);
  return result;
}

RunResult dat_shard(const std::vector<std::string>& args, Stderr mode, Stdout out_mode) {
  return run(DAT_SHARD_EXE, args, mode, out_mode);
}
RunResult dat_synth(const std::vector<std::string>& args) { return run(DAT_SYNTH_EXE, args); }

// Keeps only the first 4000 characters of each output, so failure messages stay bounded.
std::string describe(const RunResult& result) {
  std::ostringstream s;
  s << "exit status " << result.status << "\n--- stdout ---\n"
    << result.out.substr(0, 4000) << "\n--- stderr ---\n"
    << result.err.substr(0, 4000);
  return s.str();
}

// Splits on '\n' and strips a trailing '\r', so pseudo-terminal output ending in "\r\n" compares
// equal to piped output. A final newline adds no empty element: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.push_back(line);
  }
  return result;
}

void write_synth(const fs::path& dir) {
  const RunResult r = dat_synth({"--out-dir", dir.string()});
  // A failed ASSERT here returns only from write_synth; a caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop its own test.
  ASSERT_EQ(r.status, 0) << describe(r);
}

std::vector<std::string> synth_inputs(const fs::path& dir) {
  return {"--eor-portal", (dir / "portal.dat").string(), "--eor-cell", (dir / "cell.dat").string(),
          "--eor-local", (dir / "local.dat").string()};
}

namespace {

// Every entry below `root` but the lock file: "D" for a folder, "L<target>"
// for a symbolic link, "F<bytes>" for a file.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  // The iterator does not follow directory links by default, so a linked directory is recorded as
  // one "L" entry and its contents are not listed.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == manifest::paths::kLockFile) continue;
    if (it->is_symlink()) {
      entries[rel] = "L" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[rel] = "D";
    } else {
      entries[rel] = "F" + read_text(it->path());
    }
  }
  return entries;
}

}  // namespace

void expect_same_tree(const fs::path& a, const fs::path& b) {
  const auto left = tree(a);
  const auto right = tree(b);
  // The size check and the two passes together report three cases: entries of a missing from b,
  // entries that differ, and entries found only in b.
  EXPECT_EQ(left.size(), right.size());
  for (const auto& [rel, what] : left) {
    const auto other = right.find(rel);
    if (other == right.end()) {
      ADD_FAILURE() << rel << " missing from " << b;
    } else if (other->second != what) {
      ADD_FAILURE() << rel << " differs";
    }
  }
  for (const auto& [rel, what] : right) {
    if (!left.contains(rel)) ADD_FAILURE() << rel << " only in " << b;
  }
}

void flip_byte(const fs::path& path, int64_t offset) {
  auto bytes = read_bytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  // A negative offset counts from the end: -1 on a 10-byte file gives at = 9. An offset past the
  // size in either direction makes the unsigned result at least the size, which the ASSERT below
  // catches.
  const auto at = offset < 0 ? bytes.size() - static_cast<size_t>(-offset) : static_cast<size_t>(offset);
  ASSERT_LT(at, bytes.size()) << path;
  bytes[at] ^= 0xFF;
  write_bytes(path, bytes);
}

// Starts dat-shard with `args`, output discarded; returns its pid.
pid_t spawn_dat_shard(const std::vector<std::string>& args) {
  // With all three standard streams on /dev/null, the parent has no pipes to drain and can kill
  // the child at any moment.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto pid = common_testing::spawn(DAT_SHARD_EXE, args, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!pid) ADD_FAILURE() << "posix_spawn " << DAT_SHARD_EXE << ": " << std::strerror(pid.error());
  return pid.value_or(-1);
}

bool reap(pid_t pid) {
  int status = 0;
  // Retries waitpid while it is interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // SIGKILL is the expected end of a killed run. Any other signal, or an exit with a nonzero
  // status, fails the check below.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "dat-shard ended with status " << status;
  return false;
}

}  // namespace cli_testing
