// dat-shard fetch against a hostile server (the client tests' in-process
// fault server, for what nginx cannot be made to do): one row per attack,
// each with the exit status, a fragment of the message, and the bounds the
// run must keep, wall time and the peak resident memory of the dat-shard
// process (from wait4). Rows are about timing use --timeout 2.
//
// The peak from wait4 counts the test process's own size at the fork (the
// child's copy of it), so it is an upper bound of dat-shard's own; the
// server sends large bodies as a small unit repeated, so that the test
// process stays small.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli_harness.h"
#include "fault_server.h"
#include "manifest/manifest.h"

namespace cli_testing {
namespace {

using Clock = std::chrono::steady_clock;
using client_testing::FaultServer;
using client_testing::Reply;

constexpr const char* kKey = "eor/portal:0x0E000002";
constexpr uint64_t kMiB = 1 << 20;

struct Measured {
  int status = -1;
  double seconds = 0;
  uint64_t max_rss = 0;  // bytes
  std::string out;
  std::string err;
};

// Runs dat-shard with stdout and stderr into files of `tmp`, killed after
// two minutes (a run that long has failed its row anyway).
Measured run_measured(const TempDir& tmp, const std::vector<std::string>& args) {
  const std::string out_path = (tmp / "stdout").string();
  const std::string err_path = (tmp / "stderr").string();
  std::vector<std::string> full = {DAT_SHARD_EXE};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);

  Measured m;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0u, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return m;
  }
  int wstatus = 0;
  struct rusage usage {};
  for (;;) {
    if (::wait4(pid, &wstatus, WNOHANG, &usage) == pid) break;
    if (Clock::now() - t0 > std::chrono::seconds(120)) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &wstatus, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  m.max_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  m.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  m.out = read_text(out_path);
  m.err = read_text(err_path);
  return m;
}

std::string describe(const Measured& m) {
  return "exit status " + std::to_string(m.status) + " after " + std::to_string(m.seconds) + " s, peak RSS " +
         std::to_string(m.max_rss / kMiB) + " MiB\n--- stdout ---\n" + m.out.substr(0, 2000) + "\n--- stderr ---\n" +
         m.err.substr(0, 2000);
}

std::string sha_of(const std::string& text) {
  return manifest::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The 112-byte record of the reported attack.
std::string record_body() {
  std::string body;
  for (int i = 0; i < 112; ++i) body.push_back(static_cast<char>('a' + i % 26));
  return body;
}

struct Site {
  std::string manifest;  // manifest.json as served unless a row replaces it
  std::string shard;     // the record's shard path, from the root ("/shards/<sha>.bin")
};

// A flat distribution of kKey, plus `extra` entries.
Site flat_site(const std::map<std::string, manifest::ShardEntry>& extra = {}) {
  const std::string body = record_body();
  manifest::Manifest m;
  m.generated_at = "2026-01-01T00:00:00Z";
  m.boot_pack = {"boot.qra", 0, sha_of(""), {}};
  m.shards[kKey] = {sha_of(body), body.size(), "shards/" + sha_of(body) + ".bin"};
  for (const auto& [key, entry] : extra) m.shards[key] = entry;
  return {*manifest::serialize_manifest(m), "/shards/" + sha_of(body) + ".bin"};
}

Reply ok(std::string body) { return Reply{200, std::move(body), {}, SIZE_MAX, false}; }
// One byte a second.
Reply trickle(std::string body) { return Reply{200, std::move(body), {}, SIZE_MAX, false, 1, 1000}; }
Reply endless(int status, std::string page) { return Reply{status, std::move(page), {}, SIZE_MAX, false, 0, 0, true}; }
// `unit` sent `times` times, announced whole.
Reply repeated(std::string unit, size_t times) {
  return Reply{200, std::move(unit), {}, SIZE_MAX, false, 0, 0, false, times};
}

struct Row {
  const char* name;
  // Scripts the server (and a second, plain one); returns the arguments
  // after "fetch URL".
  std::function<std::vector<std::string>(FaultServer&, FaultServer&, const TempDir&)> setup;
  int status;
  std::vector<std::string> fragments;  // each must be in stderr
  double max_seconds;
  uint64_t max_rss;
  // Further checks of the run.
  std::function<void(FaultServer&, const Measured&)> check = {};
  bool https = false;  // the server speaks https, with a certificate dat-shard is told to trust
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<Row> rows() {
  return {
      {"SlowlorisShard",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         const Site site = flat_site();
         s.script("/manifest.json", {ok(site.manifest)});
         s.script(site.shard, {trickle(record_body())});
         return std::vector<std::string>{kKey, "--timeout", "2"};
       },
       1, {"timed out: ", " bytes in 2 s, under the floor of 1024 bytes/s (2 attempts)"}, 30, 512 * kMiB},
      {"SlowlorisManifest",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         s.script("/manifest.json", {trickle(flat_site().manifest)});
         return std::vector<std::string>{kKey, "--timeout", "2"};
       },
       1, {"manifest.json: timed out: ", "(2 attempts)"}, 30, 512 * kMiB},
      {"StalledShard",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         const Site site = flat_site();
         s.script("/manifest.json", {ok(site.manifest)});
         s.script(site.shard, {Reply{200, record_body(), {}, 0, true}});
         return std::vector<std::string>{kKey, "--timeout", "2"};
       },
       1, {"timed out: no progress for 2 s (2 attempts)"}, 30, 512 * kMiB},
      {"EndlessNotFoundPage",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         const Site site = flat_site();
         s.script("/manifest.json", {ok(site.manifest)});
         s.script(site.shard, {endless(404, std::string(64 << 10, 'x'))});
         return std::vector<std::string>{kKey, "--timeout", "2"};
       },
       1, {"HTTP 404"}, 30, 512 * kMiB},
      {"EndlessServerErrorPage",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         const Site site = flat_site();
         s.script("/manifest.json", {ok(site.manifest)});
         s.script(site.shard, {endless(503, std::string(64 << 10, 'x'))});
         // A window of 20 s holds all four backoffs (3.75 s at most).
         return std::vector<std::string>{kKey, "--timeout", "10"};
       },
       1, {"HTTP 503 (5 attempts)"}, 30, 512 * kMiB},
      {"EndlessManifestPage",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         s.script("/manifest.json", {endless(500, std::string(64 << 10, '['))});
         return std::vector<std::string>{kKey, "--timeout", "10"};
       },
       1, {"manifest.json: HTTP 500 (5 attempts)"}, 30, 512 * kMiB},
      // The reported attack: 200 MiB of "[" as the manifest.
      {"NestedManifest",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         s.script("/manifest.json", {repeated(std::string(kMiB, '['), 200)});
         return std::vector<std::string>{kKey, "--timeout", "2"};
       },
       1, {"manifest.json: JSON nests deeper than 64 levels (at byte 64)"}, 30, 512 * kMiB},
      // Endless data as a manifest: cut off at the manifest's limit.
      {"EndlessManifest",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         s.script("/manifest.json", {endless(200, std::string(64 << 10, '['))});
         return std::vector<std::string>{kKey, "--timeout", "2"};
       },
       1, {"manifest.json: body longer than the 268435456-byte limit (cut off)"}, 30, 512 * kMiB},
      // 16 MiB of "[" as release.json, read with a trusted key.
      {"NestedReleaseRecord",
       [](FaultServer& s, FaultServer&, const TempDir& tmp) {
         s.script("/manifest.json", {ok(flat_site().manifest)});
         s.script("/release.json", {repeated(std::string(kMiB, '['), 16)});
         const std::string pub = (tmp / "key.pub").string();
         const RunResult made =
             dat_shard({"keygen", "--secret-key", (tmp / "key").string(), "--public-key", pub});
         EXPECT_EQ(made.status, 0) << cli_testing::describe(made);
         return std::vector<std::string>{kKey, "--timeout", "2", "--trust", pub};
       },
       1, {"release.json: "}, 30, 512 * kMiB},
      // One entry claims 2^50 bytes: that key fails without a request, the
      // other is fetched.
      {"AbsurdClaimedSize",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         const Site site = flat_site({{"eor/portal:0x0E000001", {sha_of("x"), uint64_t{1} << 50, "shards/huge.bin"}}});
         s.script("/manifest.json", {ok(site.manifest)});
         s.script(site.shard, {ok(record_body())});
         s.script("/shards/huge.bin", {endless(200, std::string(64 << 10, 'x'))});
         return std::vector<std::string>{"eor/portal:0x0E000001", kKey, "--json", "--timeout", "2"};
       },
       1, {"eor/portal:0x0E000001: ", "shards/huge.bin: recorded size 1125899906842624 cannot be held: needs 1125899906842624 bytes, over the memory budget of "},
       30, 512 * kMiB,
       [](FaultServer& s, const Measured& m) {
         EXPECT_EQ(s.hits("/shards/huge.bin"), 0);
         const auto out = lines(m.out);
         ASSERT_EQ(out.size(), 2u) << m.out;
         EXPECT_EQ(nlohmann::json::parse(out[0])["ok"], false);
         const auto fetched = nlohmann::json::parse(out[1]);
         EXPECT_EQ(fetched["ok"], true);
         EXPECT_EQ(fetched["sha256"], sha_of(record_body()));
       }},
      // The shard is redirected: --json names the URL that served it.
      {"RedirectedShard",
       [](FaultServer& s, FaultServer&, const TempDir&) {
         const Site site = flat_site();
         s.script("/manifest.json", {ok(site.manifest)});
         s.script(site.shard, {Reply{302, "", {"Location: /moved" + site.shard}, SIZE_MAX, false}});
         s.script("/moved" + site.shard, {ok(record_body())});
         return std::vector<std::string>{kKey, "--json", "--timeout", "2"};
       },
       0, {}, 30, 512 * kMiB,
       [](FaultServer& s, const Measured& m) {
         const auto line = nlohmann::json::parse(m.out);
         EXPECT_EQ(line["ok"], true);
         EXPECT_EQ(line["url"], s.url() + "moved" + flat_site().shard);
       }},
      // https redirects within https, never down to http.
      {"HttpsRedirectedWithinHttps",
       [](FaultServer& s, FaultServer&, const TempDir& tmp) {
         const Site site = flat_site();
         s.script("/manifest.json", {ok(site.manifest)});
         s.script(site.shard, {Reply{301, "", {"Location: " + s.url() + "moved" + site.shard}, SIZE_MAX, false}});
         s.script("/moved" + site.shard, {ok(record_body())});
         return std::vector<std::string>{kKey, "--json", "--ca-file", (tmp / "ca.pem").string()};
       },
       0, {}, 30, 512 * kMiB,
       [](FaultServer& s, const Measured& m) {
         EXPECT_EQ(nlohmann::json::parse(m.out)["url"], s.url() + "moved" + flat_site().shard);
       },
       true},
      {"HttpsRedirectedToHttp",
       [](FaultServer& s, FaultServer& plain, const TempDir& tmp) {
         const Site site = flat_site();
         s.script("/manifest.json", {ok(site.manifest)});
         s.script(site.shard, {Reply{302, "", {"Location: " + plain.url() + "plain"}, SIZE_MAX, false}});
         plain.script("/plain", {ok(record_body())});
         return std::vector<std::string>{kKey, "--ca-file", (tmp / "ca.pem").string()};
       },
       1, {"redirect from https to http://127.0.0.1:", "/plain refused"}, 30, 512 * kMiB,
       {}, true},
  };
}

class HostileTransport : public testing::TestWithParam<Row> {};

TEST_P(HostileTransport, EndsWithinItsBounds) {
  const Row& row = GetParam();
  TempDir tmp;
  http_testing::TestCertificate certificate(tmp.path());
  FaultServer server(row.https ? &certificate : nullptr);
  FaultServer plain;
  std::vector<std::string> args = {"fetch", server.url()};
  const auto more = row.setup(server, plain, tmp);
  args.insert(args.end(), more.begin(), more.end());
  const Measured m = run_measured(tmp, args);
  std::printf("%s: %.2f s, peak RSS %llu MiB: %s", row.name, m.seconds,
              static_cast<unsigned long long>(m.max_rss / kMiB), m.err.c_str());
  EXPECT_EQ(m.status, row.status) << describe(m);
  for (const std::string& fragment : row.fragments) {
    EXPECT_NE(m.err.find(fragment), std::string::npos) << fragment << "\n" << describe(m);
  }
  if (row.status != 0) {
    EXPECT_TRUE(m.err.starts_with("dat-shard: error: ")) << describe(m);
  }
  EXPECT_LE(m.seconds, row.max_seconds) << describe(m);
  EXPECT_LE(m.max_rss, row.max_rss) << describe(m);
  if (row.check) row.check(server, m);
  EXPECT_EQ(plain.hits("/plain"), 0);  // never reached through a refused redirect
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileTransport, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cli_testing
