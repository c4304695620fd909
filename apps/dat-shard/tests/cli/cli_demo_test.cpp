// The Quick start's demo script end to end, and output to a reader that has
// gone away (`dat-shard ls A.qra | head`).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli_harness.h"

namespace cli_testing {
namespace {

// The demo as a user runs it, with the binaries of this build instead of a
// release build of its own, on the smallest sample set.
TEST(CliDemo, RunsToTheEndWithStatusZero) {
  TempDir tmp;
  ASSERT_EQ(::setenv("DEMO_BIN", fs::path(DAT_SHARD_EXE).parent_path().c_str(), 1), 0);
  ASSERT_EQ(::setenv("DEMO_DIR", (tmp / "demo").c_str(), 1), 0);
  ASSERT_EQ(::setenv("DEMO_SCALE", "1", 1), 0);
  const RunResult r = run("/bin/bash", {TOOLKIT_SOURCE_DIR "/scripts/demo.sh"});
  ASSERT_EQ(r.status, 0) << describe(r);

  const auto out = lines(r.out);
  const auto has_line = [&out](std::string_view prefix) {
    for (const auto& line : out) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_line("catalog layout written to ")) << describe(r);
  EXPECT_TRUE(has_line("  boot pack   ")) << describe(r);
  EXPECT_TRUE(has_line("ok: " + (tmp / "demo" / "dist").string() + ": catalog layout, ")) << describe(r);
  // The listing of boot.qra is cut at twelve records, the last lines of the output.
  size_t listing = out.size();
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == "== boot.qra (first records)") listing = i;
  }
  ASSERT_LT(listing, out.size()) << describe(r);
  EXPECT_EQ(out.size() - listing - 1, 12u) << describe(r);
  EXPECT_TRUE(out.back().starts_with("eor/")) << describe(r);
}

// Whatever the command, a stdout nobody reads any more ends it quietly with
// the status it would have had: success for output that was only cut short,
// failure for a verify that found problems.
TEST(CliDemo, StdoutWhoseReaderIsGoneEndsQuietly) {
  TempDir tmp;
  write_fixture(tmp / "in.qra");
  ASSERT_EQ(dat_shard({"shard", "--input", (tmp / "in.qra").string(), "--out-dir", (tmp / "dist").string()}).status,
            0);
  ASSERT_EQ(dat_shard({"shard", "--input", (tmp / "in.qra").string(), "--out-dir", (tmp / "bad").string()}).status,
            0);
  fs::remove(tmp / "bad" / "boot.qra");

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"ls", (tmp / "in.qra").string()}, 0},
      {{"cat", (tmp / "in.qra").string(), "eor/portal:0x0E000002"}, 0},
      {{"verify", (tmp / "dist").string()}, 0},
      {{"verify", (tmp / "bad").string()}, 1},
      {{"shard", "--input", (tmp / "in.qra").string(), "--out-dir", (tmp / "again").string()}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = dat_shard(c.args, Stderr::Pipe, Stdout::ReaderGone);
    EXPECT_EQ(r.status, c.status) << describe(r);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << describe(r);
    } else {
      EXPECT_TRUE(r.err.starts_with("dat-shard: error: ")) << describe(r);
    }
  }
}

}  // namespace
}  // namespace cli_testing
