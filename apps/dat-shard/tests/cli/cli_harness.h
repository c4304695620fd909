#pragma once
// Running dat-shard and dat-synth as child processes, and the files the
// command-line tests work on.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "dist_testing.h"

namespace cli_testing {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

enum class Stderr {
  Pipe,      // stderr is a pipe (not a terminal)
  Terminal,  // stderr is a pseudo-terminal
};

enum class Stdout {
  Pipe,        // stdout is a pipe, read to the end
  ReaderGone,  // stdout is a pipe whose reader closed it before the child started
};

// Runs `exe` with `args`, stdin from /dev/null, and collects both outputs.
RunResult run(const std::string& exe, const std::vector<std::string>& args, Stderr mode = Stderr::Pipe,
              Stdout out_mode = Stdout::Pipe);
RunResult dat_shard(const std::vector<std::string>& args, Stderr mode = Stderr::Pipe,
                    Stdout out_mode = Stdout::Pipe);
RunResult dat_synth(const std::vector<std::string>& args);

// Readable description of a run for failure messages.
std::string describe(const RunResult& result);

// The lines of `text`, without their terminators.
std::vector<std::string> lines(const std::string& text);

using common_testing::TempDir;

// The seven-record fixture archive, and writing archives, from the shard
// tool's test support (they fail the test on error).
using ArchiveRecord = dist_testing::Record;
using dist_testing::fixture_records;
using dist_testing::write_archive;
inline void write_fixture(const fs::path& path) { dist_testing::build_fixture_qra(path); }

// The small sample set (scale 1, seed 1) in `dir`: portal.dat, cell.dat, local.dat.
void write_synth(const fs::path& dir);
// The options naming the three sample DATs in `dir`.
std::vector<std::string> synth_inputs(const fs::path& dir);

using common_testing::bytes_of;
using common_testing::read_bytes;
using common_testing::read_text;
using common_testing::write_bytes;
using common_testing::write_text;

// Fails the test for every entry that is not the same below `a` and `b`,
// comparing folders, symbolic link targets and file contents; the shard
// tool's lock file (which only the publisher's runs share) is left out.
void expect_same_tree(const fs::path& a, const fs::path& b);

// XORs the byte at `offset` (from the end when negative) with 0xFF.
void flip_byte(const fs::path& path, int64_t offset);

// For the kill tests: starts dat-shard with `args` (stdin, stdout and stderr
// on /dev/null) and returns its pid, or -1 after failing the test.
pid_t spawn_dat_shard(const std::vector<std::string>& args);
// Waits for `pid`; true when it was killed by SIGKILL, false when it exited
// (successfully: any other end fails the test).
bool reap(pid_t pid);

}  // namespace cli_testing
