// dat-shard prune killed with SIGKILL at random moments: the current release
// and every kept release still verify afterwards, and a complete prune over
// whatever the kill left finishes the job.
//
// A distribution with three releases is written once per layout; each kill
// works on a copy of it made of hard links (prune only unlinks and renames,
// so the original stays whole), and the moments are drawn with a fixed seed
// from the measured duration of an uninterrupted prune.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "cli_harness.h"

namespace cli_testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKills = 12;

std::vector<std::string> release_ids(const fs::path& root) {
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(root / "releases")) ids.push_back(e.path().filename().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

void copy_distribution(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
  fs::remove(to / ".dat-shard.lock");  // each copy its own lock
}

bool verifies(const fs::path& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"verify", dir.string(), "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = dat_shard(args);
  EXPECT_EQ(r.status, 0) << dir << " " << (extra.empty() ? "" : extra.back()) << ": " << describe(r);
  return r.status == 0;
}

class PruneKillTest : public testing::TestWithParam<const char*> {};

TEST_P(PruneKillTest, EveryKillLeavesTheCurrentAndTheKeptReleasesVerifying) {
  const std::string layout = GetParam();
  TempDir tmp;
  const fs::path master = tmp / "master";
  for (int i = 0; i < 3; ++i) {
    const fs::path synth = tmp / ("synth-" + std::to_string(i));
    const RunResult s = dat_synth({"--out-dir", synth.string(), "--seed", std::to_string(i + 1)});
    ASSERT_EQ(s.status, 0) << describe(s);
    std::vector<std::string> args = {"shard", "--out-dir", master.string(), "--layout", layout, "--quiet"};
    const auto inputs = synth_inputs(synth);
    args.insert(args.end(), inputs.begin(), inputs.end());
    ::setenv("SOURCE_DATE_EPOCH", std::to_string(1797000000 + i * 3600).c_str(), 1);
    const RunResult r = dat_shard(args);
    ::unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  const std::vector<std::string> ids = release_ids(master);
  ASSERT_EQ(ids.size(), 3u);
  const std::vector<std::string> prune = {"prune", "", "--keep", "2"};
  const auto prune_args = [&](const fs::path& dir) {
    std::vector<std::string> args = prune;
    args[1] = dir.string();
    return args;
  };

  double duration = 0;
  for (int round = 0; round < 2; ++round) {
    const fs::path measured = tmp / ("measure-" + std::to_string(round));
    copy_distribution(master, measured);
    const auto t0 = Clock::now();
    const RunResult r = dat_shard(prune_args(measured));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << describe(r);
    duration = round == 0 ? seconds : std::min(duration, seconds);
    fs::remove_all(measured);
  }

  std::mt19937_64 rng(layout == "flat" ? 201 : 202);
  std::uniform_real_distribution<double> moment(0.0, duration);
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    const fs::path copy = tmp / ("kill-" + std::to_string(i));
    copy_distribution(master, copy);
    const double at = moment(rng);
    SCOPED_TRACE(testing::Message() << "kill " << i << " at " << at << " s");
    const pid_t pid = spawn_dat_shard(prune_args(copy));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    ::kill(pid, SIGKILL);
    killed += reap(pid) ? 1 : 0;

    EXPECT_TRUE(verifies(copy, {}));
    EXPECT_TRUE(verifies(copy, {"--release", ids[1]}));
    // Whatever the kill left, a complete prune finishes the job.
    const RunResult again = dat_shard(prune_args(copy));
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_EQ(release_ids(copy), std::vector<std::string>({ids[1], ids[2]}));
    EXPECT_TRUE(verifies(copy, {"--release", ids[1]}));
    fs::remove_all(copy);
  }
  std::printf("%s: %d kills, %d before prune finished; prune %.3f s\n", layout.c_str(), kKills, killed, duration);
  EXPECT_GE(killed, kKills / 4);
}

INSTANTIATE_TEST_SUITE_P(Both, PruneKillTest, testing::Values("catalog", "flat"),
                         [](const testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace cli_testing
