// dat-shard fetch, mirror and verify URL against nginx serving distributions
// written by dat-shard shard: mirrors identical to their source (also after
// kills), damaged shards named, and the fetch outputs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "cli_harness.h"
#include "http_fixture.h"
#include "dat/archive.h"
#include "manifest/manifest.h"

namespace cli_testing {
namespace {

using client_testing::Published;
using client_testing::sample_archive;
using client_testing::shard_distribution;

// Tests are parameterised by layout name, "flat" or "catalog". Each test publishes a sharded
// sample archive through Published, which gives both a directory and a URL.
class ClientCli : public testing::TestWithParam<std::string> {};

TEST_P(ClientCli, MirrorThenVerifyGivesTheSameTree) {
  Published site("mirror-" + GetParam());
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), GetParam()));
  TempDir tmp;
  const fs::path out = tmp / "copy";

  // Mirrors with four jobs. The first stdout line names the output directory and the layout,
  // followed by a comma.
  const RunResult mirror = dat_shard({"mirror", site.url(), "--out-dir", out.string(), "--jobs", "4"});
  ASSERT_EQ(mirror.status, 0) << describe(mirror);
  EXPECT_TRUE(mirror.out.starts_with("ok: " + out.string() + ": " + GetParam() + " layout, ")) << mirror.out;
  const RunResult verify = dat_shard({"verify", out.string()});
  EXPECT_EQ(verify.status, 0) << describe(verify);
  expect_same_tree(site.dir(), out);

  // The copy served and checked over HTTP: the same counts as on disk (no links).
  const RunResult remote = dat_shard({"verify", site.url(), "--jobs", "3"});
  ASSERT_EQ(remote.status, 0) << describe(remote);
  // The local verify line starts with "ok: " (4 characters) and the directory path; that prefix is
  // swapped for the URL. For the catalog layout, the segment that begins at the first ", " after
  // "namespaces" and ends just before ", boot" is then erased before the two lines are compared.
  std::string local_line = verify.out;
  local_line.replace(0, 4 + out.string().size(), "ok: " + site.url());
  if (GetParam() == "catalog") {
    const size_t links = local_line.find(", ", local_line.find("namespaces"));
    local_line.erase(links, local_line.find(", boot") - links);
  }
  EXPECT_EQ(remote.out, local_line);

  // A rerun finds everything in place and fetches nothing.
  const RunResult again = dat_shard({"mirror", site.url(), "--out-dir", out.string()});
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_NE(again.out.find("(0 fetched, 0 bytes)"), std::string::npos) << again.out;
  expect_same_tree(site.dir(), out);
}

// fetch --json gives the URL and sha256 of the shard that holds the key. The shard's relative path
// is its URL with the site prefix removed. Flipping byte 5 damages that file, and its new digest
// is computed for the expected message.
TEST_P(ClientCli, DamagedShardIsNamedByVerifyAndFetch) {
  Published site("damage-" + GetParam());
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), GetParam()));
  // The record 0x0E000002 of eor/portal and its shard.
  const std::string key = "eor/portal:0x0E000002";
  const RunResult json = dat_shard({"fetch", site.url(), key, "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  const auto line = nlohmann::json::parse(json.out);
  const std::string shard = line["url"].get<std::string>().substr(site.url().size());
  const std::string digest = line["sha256"].get<std::string>();
  flip_byte(site.dir() / shard, 5);
  const std::string damaged = manifest::sha256_hex(read_bytes(site.dir() / shard));

  // Over HTTP the same problem lines as on disk, under the URL.
  const RunResult local = dat_shard({"verify", site.dir().string()});
  const RunResult remote = dat_shard({"verify", site.url()});
  EXPECT_EQ(local.status, 1);
  EXPECT_EQ(remote.status, 1) << describe(remote);
  std::string expected;
  // Each local line begins with the directory plus one separator character; replacing that prefix
  // with the URL must reproduce the remote output exactly.
  for (std::string l : lines(local.out)) expected += l.replace(0, site.dir().string().size() + 1, site.url()) + "\n";
  EXPECT_EQ(remote.out, expected);
  EXPECT_NE(remote.out.find(site.url() + shard + ": "), std::string::npos) << remote.out;

  // In the mismatch message, digests are cut to 64 hex characters for flat and 32 for catalog.
  const size_t digits = GetParam() == "flat" ? 64 : 32;
  const RunResult fetch = dat_shard({"fetch", site.url(), key});
  // A failed fetch writes nothing to stdout and exactly one error line, which names the key, the
  // shard URL and both digests.
  EXPECT_EQ(fetch.status, 1);
  EXPECT_EQ(fetch.out, "");
  EXPECT_EQ(fetch.err, "dat-shard: error: " + key + ": " + site.url() + shard + ": sha256 mismatch (expected " +
                           digest.substr(0, digits) + ", got " + damaged.substr(0, digits) + ")\n");
}

// A shard key in any spelling the parser accepts names its record; the
// output echoes the key as typed and names files by the canonical id.
TEST_P(ClientCli, FetchFindsAKeyInAnySpelling) {
  Published site("spelling-" + GetParam());
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), GetParam()));
  auto reader = dat::QraReader::open(sample_archive());
  ASSERT_TRUE(reader);
  const auto body = reader->get_file_in_namespace("eor/cell", 0xA9B4FFFF);
  ASSERT_TRUE(body);
  TempDir tmp;
  // The spellings are lowercase, "0X" with a plus sign and leading zeros, and mixed case. Each one
  // is fetched both from the URL and from the directory.
  for (const std::string key : {"eor/cell:0xa9b4ffff", "eor/cell:0X+00A9B4FFFF", "eor/cell:0xA9b4FfFf"}) {
    for (const std::string& source : {site.url(), site.dir().string()}) {
      const RunResult r = dat_shard({"fetch", source, key});
      ASSERT_EQ(r.status, 0) << key << " from " << source << ": " << describe(r);
      EXPECT_EQ(bytes_of(r.out), *body) << key;
    }
    const fs::path out = tmp / "out";
    const RunResult to_dir = dat_shard({"fetch", site.url(), key, "--out-dir", out.string(), "--json"});
    ASSERT_EQ(to_dir.status, 0) << key << ": " << describe(to_dir);
    EXPECT_EQ(nlohmann::json::parse(to_dir.out)["key"], key);
    // With --out-dir, the namespace's slash becomes a dash, and the file is named after the
    // canonical uppercase 8-digit id no matter how the key was typed.
    EXPECT_EQ(read_bytes(out / "eor-cell" / "0xA9B4FFFF.bin"), *body) << key;
    // The folder is removed so that the next spelling's check cannot pass on a file left by an
    // earlier key.
    fs::remove_all(out);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ClientCli, testing::Values("flat", "catalog"));

TEST(ClientCli, FetchOutputs) {
  Published site("fetch");
  Published mirror("fetch-mirror");
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), "catalog"));
  const std::string key = "eor/portal:0x0E000002";
  const std::string other = "eor/cell:0xA9B4FFFF";
  auto reader = dat::QraReader::open(sample_archive());
  ASSERT_TRUE(reader);
  const auto body = reader->get_file_in_namespace("eor/portal", 0x0E000002);
  const auto other_body = reader->get_file_in_namespace("eor/cell", 0xA9B4FFFF);
  ASSERT_TRUE(body && other_body);
  TempDir tmp;

  const RunResult to_stdout = dat_shard({"fetch", site.url(), key});
  ASSERT_EQ(to_stdout.status, 0) << describe(to_stdout);
  EXPECT_EQ(bytes_of(to_stdout.out), *body);

  // With -o, the body goes to the file and stdout stays empty.
  const RunResult to_file = dat_shard({"fetch", site.url(), key, "-o", (tmp / "one.bin").string()});
  ASSERT_EQ(to_file.status, 0) << describe(to_file);
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_bytes(tmp / "one.bin"), *body);

  // Several keys into a folder, one missing: the others are still written.
  const RunResult to_dir = dat_shard({"fetch", site.url(), key, "eor/portal:0x0EFFFFFF", other, "--out-dir",
                                      (tmp / "out").string(), "--json"});
  // One key is missing, so the status is 1. Even so, the JSON has one line per key in argument
  // order, and the failed entry carries ok false with the same message that stderr shows.
  EXPECT_EQ(to_dir.status, 1) << describe(to_dir);
  EXPECT_EQ(read_bytes(tmp / "out" / "eor-portal" / "0x0E000002.bin"), *body);
  EXPECT_EQ(read_bytes(tmp / "out" / "eor-cell" / "0xA9B4FFFF.bin"), *other_body);
  EXPECT_EQ(to_dir.err, "dat-shard: error: eor/portal:0x0EFFFFFF: not in the distribution\n");
  const auto json = lines(to_dir.out);
  ASSERT_EQ(json.size(), 3u) << to_dir.out;
  const auto first = nlohmann::json::parse(json[0]);
  EXPECT_EQ(first["key"], key);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["size"], body->size());
  EXPECT_EQ(first["sha256"], manifest::sha256_hex(*body));
  EXPECT_TRUE(first["url"].get<std::string>().starts_with(site.url() + "shards/"));
  EXPECT_EQ(nlohmann::json::parse(json[1]),
            nlohmann::json::parse(R"({"key":"eor/portal:0x0EFFFFFF","ok":false,"error":"eor/portal:0x0EFFFFFF: not in the distribution"})"));
  EXPECT_EQ(nlohmann::json::parse(json[2])["key"], other);

  // A shard the first server lacks comes from the fallback mirror.
  fs::copy(site.dir(), mirror.dir(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string shard = nlohmann::json::parse(json[0])["url"].get<std::string>().substr(site.url().size());
  fs::remove(site.dir() / shard);
  const RunResult fallback = dat_shard({"fetch", site.url(), key, "--mirror", mirror.url(), "--json"});
  ASSERT_EQ(fallback.status, 0) << describe(fallback);
  EXPECT_EQ(nlohmann::json::parse(fallback.out)["url"], mirror.url() + shard);

  // Usage errors.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"fetch", site.url(), key, other},
           {"fetch", site.url(), key, other, "-o", (tmp / "x").string()},
           {"fetch", site.url(), key, "-o", (tmp / "x").string(), "--out-dir", (tmp / "y").string()},
           {"fetch", site.url()},
           {"mirror", site.url()},
           {"fetch", site.url(), key, "--jobs", "0"}}) {
    // Each of these must exit 2 with empty stdout: two keys with no --out-dir, whether they go to
    // stdout or to -o; -o together with --out-dir; fetch with no key; mirror with no --out-dir;
    // and --jobs 0.
    const RunResult r = dat_shard(args);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ClientCli, MirrorKilledAtRandomMomentsEndsIdentical) {
  Published site("mirror-kill");
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), "catalog"));
  TempDir tmp;
  const fs::path out = tmp / "copy";
  const std::vector<std::string> args = {"mirror", site.url(), "--out-dir", out.string(), "--quiet"};

  // Two complete runs are timed and the shorter one is kept, so the kill moments fall within the
  // length of a real run. Seed 131 makes the kill moments the same on every run of the test.
  double duration = 0;
  for (int round = 0; round < 2; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = dat_shard(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    duration = round == 0 ? seconds : std::min(duration, seconds);
    fs::remove_all(out);
  }

  // Each round starts fresh, kills a run, kills the resuming run too, and
  // then lets a third run finish over what the two left.
  std::mt19937_64 rng(131);
  std::uniform_real_distribution<double> moment(0.0, duration);
  int killed = 0;
  for (int round = 0; round < 6; ++round) {
    fs::remove_all(out);
    for (int kill = 0; kill < 2; ++kill) {
      const double at = moment(rng);
      SCOPED_TRACE(testing::Message() << "round " << round << " kill " << kill << " at " << at << " s");
      const pid_t pid = spawn_dat_shard(args);
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::duration<double>(at));
      ::kill(pid, SIGKILL);
      // killed counts the kills for which reap returns true. At least 4 of the 12 kills must
      // count.
      if (reap(pid)) ++killed;
      // symlink_status sees manifest.json even if it is a symlink with a missing target. Once a
      // manifest is present after a kill, the partial copy must already verify.
      if (fs::exists(fs::symlink_status(out / "manifest.json"))) {
        const RunResult verify = dat_shard({"verify", out.string(), "--quiet"});
        EXPECT_EQ(verify.status, 0) << describe(verify);
      }
    }
    const RunResult finish = dat_shard(args);
    ASSERT_EQ(finish.status, 0) << describe(finish);
    // A killed run may leave temporary files and release folders; they are
    // not part of the copy.
    std::vector<fs::path> leftovers;
    // Paths are collected first and removed afterwards, because removing entries while
    // recursive_directory_iterator walks them would disturb the walk.
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) leftovers.push_back(entry.path());
    }
    for (const auto& path : leftovers) fs::remove_all(path);
    SCOPED_TRACE(testing::Message() << "round " << round);
    expect_same_tree(site.dir(), out);
  }
  EXPECT_GE(killed, 4);
}

}  // namespace
}  // namespace cli_testing
