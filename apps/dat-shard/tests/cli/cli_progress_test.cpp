// --progress: the JSON lines of every long command, and the modes that show
// nothing or a line.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace cli_testing {
namespace {

using json = nlohmann::json;

// Phase holds one run of consecutive updates under a single phase name, up to and including the
// object that carries "final".
struct Phase {
  std::string name;
  std::vector<json> updates;  // in order, the final one last
};

// Parses stderr line by line; every line must be one JSON object. Checks,
// per phase: counts and bytes never go down, done never exceeds total,
// elapsed time never goes down, and the phase ends with one final object
// that repeats its last update. Returns the phases in order.
std::vector<Phase> check_progress(const std::string& err) {
  std::vector<Phase> phases;
  // Elapsed time is tracked across the whole stream and never reset per phase, so it must not go
  // backwards even when one phase hands over to the next.
  double elapsed = 0;
  for (const std::string& line : lines(err)) {
    SCOPED_TRACE(line);
    // With exceptions turned off, a line that is not JSON parses to a discarded value instead of
    // throwing; it then fails is_object and is skipped after recording the failure.
    const json update = json::parse(line, nullptr, false);
    EXPECT_TRUE(update.is_object());
    if (!update.is_object()) continue;
    for (const char* member : {"done", "total", "bytes"}) EXPECT_TRUE(update[member].is_number_unsigned()) << member;
    EXPECT_TRUE(update["phase"].is_string());
    EXPECT_GE(update["elapsed_s"].get<double>(), elapsed);
    elapsed = update["elapsed_s"].get<double>();
    const std::string name = update["phase"];
    // A new phase opens when the name changes or when the previous phase has already closed with
    // "final". So ingest, ingest, ingest(final), ingest opens a second ingest phase, which the
    // loop below flags as reported twice.
    if (phases.empty() || phases.back().name != name ||
        (!phases.back().updates.empty() && phases.back().updates.back().contains("final"))) {
      // This runs before the push, so the new name is compared only with phases that have already
      // been seen.
      for (const Phase& p : phases) EXPECT_NE(p.name, name) << "phase reported twice";
      phases.push_back({name, {}});
    }
    auto& updates = phases.back().updates;
    // The first update of a phase has nothing to compare against, so done, bytes and total only
    // need to be monotonic within one phase.
    if (!updates.empty()) {
      const json& before = updates.back();
      EXPECT_GE(update["done"].get<uint64_t>(), before["done"].get<uint64_t>());
      EXPECT_GE(update["bytes"].get<uint64_t>(), before["bytes"].get<uint64_t>());
      EXPECT_GE(update["total"].get<uint64_t>(), before["total"].get<uint64_t>());
    }
    // A total of 0 counts as unknown, so done may run ahead of it then.
    if (update["total"].get<uint64_t>() != 0) {
      EXPECT_LE(update["done"].get<uint64_t>(), update["total"].get<uint64_t>());
    }
    updates.push_back(update);
  }
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    // Two is the minimum because the closing object repeats the last regular update, so a phase
    // with only a final object fails here.
    EXPECT_GE(p.updates.size(), 2u);
    if (p.updates.size() < 2) continue;
    const json& last = p.updates.back();
    EXPECT_EQ(last["final"], true);
    const json& before = p.updates[p.updates.size() - 2];
    EXPECT_FALSE(before.contains("final"));
    // Only the counters must repeat; elapsed_s may still advance in the final object.
    for (const char* member : {"done", "total", "bytes"}) EXPECT_EQ(last[member], before[member]) << member;
  }
  return phases;
}

// Returns the last update of the first phase with that name. When the name is missing, it records
// a non-fatal failure and returns a static null JSON, so the caller's comparisons also fail
// without reading past the vector.
const json& final_of(const std::vector<Phase>& phases, const std::string& name) {
  static const json none;
  for (const Phase& p : phases) {
    if (p.name == name) return p.updates.back();
  }
  ADD_FAILURE() << "no phase " << name;
  return none;
}

TEST(CliProgress, JsonLinesOfEveryLongCommandEndAtTheTotals) {
  TempDir tmp;
  write_synth(tmp / "dats");
  const auto source = synth_inputs(tmp / "dats");

  // shard, from the three DATs: the ingest of each is one part of one phase.
  std::vector<std::string> args = {"shard", "--json", "--progress=json", "--out-dir", (tmp / "dist").string()};
  args.insert(args.end(), source.begin(), source.end());
  const RunResult shard = dat_shard(args);
  ASSERT_EQ(shard.status, 0) << describe(shard);
  const json summary = json::parse(shard.out);
  const auto shard_phases = check_progress(shard.err);
  std::vector<std::string> names;
  for (const Phase& p : shard_phases) names.push_back(p.name);
  // The phases must come in this exact order, with each appearing once.
  EXPECT_EQ(names, (std::vector<std::string>{"ingest", "shards", "boot", "links", "catalogs"}));
  // Record totals come from the JSON summary on stdout. Ingest, shards and links each count every
  // record; boot counts boot records and catalogs counts namespaces.
  const uint64_t records = summary["record_count"];
  EXPECT_EQ(final_of(shard_phases, "ingest")["done"], records);
  EXPECT_EQ(final_of(shard_phases, "ingest")["total"], records);
  EXPECT_EQ(final_of(shard_phases, "shards")["done"], records);
  EXPECT_EQ(final_of(shard_phases, "boot")["done"], summary["boot_record_count"]);
  EXPECT_EQ(final_of(shard_phases, "links")["done"], records);
  EXPECT_EQ(final_of(shard_phases, "catalogs")["done"], summary["namespace_count"]);

  const RunResult verify = dat_shard({"verify", (tmp / "dist").string(), "--progress", "json"});
  ASSERT_EQ(verify.status, 0) << describe(verify);
  const auto verify_phases = check_progress(verify.err);
  // verify reports exactly one phase, named verify.
  ASSERT_EQ(verify_phases.size(), 1u);
  EXPECT_EQ(final_of(verify_phases, "verify")["done"], records);

  std::vector<std::string> pack_args = {"pack", "--progress=json", "--out", (tmp / "all.qra").string()};
  pack_args.insert(pack_args.end(), source.begin(), source.end());
  const RunResult pack = dat_shard(pack_args);
  ASSERT_EQ(pack.status, 0) << describe(pack);
  const auto pack_phases = check_progress(pack.err);
  EXPECT_EQ(final_of(pack_phases, "pack")["done"], records);
  EXPECT_EQ(final_of(pack_phases, "pack")["total"], records);

  std::vector<std::string> explain_args = {"explain", "--json", "--progress=json"};
  explain_args.insert(explain_args.end(), source.begin(), source.end());
  const RunResult explain = dat_shard(explain_args);
  ASSERT_EQ(explain.status, 0) << describe(explain);
  EXPECT_EQ(final_of(check_progress(explain.err), "ingest")["done"], records);

  // mirror and fetch of several keys, from the directory as a source.
  const RunResult mirror =
      dat_shard({"mirror", (tmp / "dist").string(), "--out-dir", (tmp / "copy").string(), "--progress=json"});
  ASSERT_EQ(mirror.status, 0) << describe(mirror);
  const auto mirror_phases = check_progress(mirror.err);
  ASSERT_FALSE(mirror_phases.empty()) << mirror.err;
  // Mirror phase names are not fixed here; each one only has to end with done equal to total.
  for (const Phase& p : mirror_phases) EXPECT_EQ(p.updates.back()["done"], p.updates.back()["total"]) << p.name;
  const RunResult fetch = dat_shard({"fetch", (tmp / "dist").string(), "eor/portal:0x0E000002", "eor/portal:0x0E000007",
                                     "--out-dir", (tmp / "fetched").string(), "--progress=json"});
  ASSERT_EQ(fetch.status, 0) << describe(fetch);
  const auto fetch_phases = check_progress(fetch.err);
  ASSERT_EQ(fetch_phases.size(), 1u) << fetch.err;
  // Two keys are requested, so the single fetch phase ends at done 2.
  EXPECT_EQ(fetch_phases[0].updates.back()["done"], 2);
}

TEST(CliProgress, ModesNoneQuietTtyAndBadValues) {
  TempDir tmp;
  write_fixture(tmp / "in.qra");
  const std::string in = (tmp / "in.qra").string();
  // On a terminal, auto shows the line; none and --quiet show nothing.
  struct Case {
    std::vector<std::string> extra;
    Stderr mode;
    bool line;
  };
  // --quiet wins even over an explicit --progress=tty. With nothing given on a terminal, the mode
  // behaves like auto and shows the line.
  const std::vector<Case> cases = {
      {{}, Stderr::Terminal, true},
      {{"--progress=auto"}, Stderr::Pipe, false},
      {{"--progress=tty"}, Stderr::Pipe, true},
      {{"--progress=none"}, Stderr::Terminal, false},
      {{"--quiet"}, Stderr::Terminal, false},
      {{"--quiet", "--progress=tty"}, Stderr::Terminal, false},
  };
  // n gives each run its own output directory.
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"shard", "--input", in, "--out-dir", (tmp / std::to_string(n++)).string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // args.back() is the last extra flag, or the output path when no flags are added.
    SCOPED_TRACE(args.back());
    const RunResult r = dat_shard(args, c.mode);
    ASSERT_EQ(r.status, 0) << describe(r);
    // The line is detected only by the substring "ingest: " appearing in stderr.
    EXPECT_EQ(r.err.find("ingest: ") != std::string::npos, c.line) << describe(r);
  }
  const RunResult bad = dat_shard({"verify", tmp.path().string(), "--progress=loud"});
  EXPECT_EQ(bad.status, 2) << describe(bad);
  // rfind at position 0 checks that stderr begins with the error prefix. The bad value yields exit
  // status 2.
  EXPECT_EQ(bad.err.rfind("dat-shard: error: --progress: ", 0), 0u) << describe(bad);
}

}  // namespace
}  // namespace cli_testing
