// --jobs: a distribution, and the first failure, must not depend on the
// number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "dat/archive.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"
#include "dist/shard/pipeline.h"
#include "synth.h"
#include "dist_testing.h"
#include "dist/inspect/verify.h"

namespace {

namespace fs = std::filesystem;
using dist::DistributionLayout;
using dist_testing::Record;
using dist_testing::TempDir;
using dist_testing::write_bytes;

constexpr int64_t kClock = 1735689599;
constexpr unsigned kJobCounts[] = {1, 2, 3, 8};

// Records every progress report and checks, per phase, that the counts only
// grow (ingest counts each DAT on its own: a new total starts a new count).
struct ProgressLog {
  std::map<std::string, dist::Progress> last;
  std::vector<std::string> faults;

  dist::ProgressFn sink() {
    return [this](const dist::Progress& p) {
      auto [it, fresh] = last.try_emplace(p.phase, p);
      if (!fresh && p.records_total == it->second.records_total) {
        if (p.records_done < it->second.records_done) faults.push_back(fmt::format("{}: records went back", p.phase));
        if (p.bytes_done < it->second.bytes_done) faults.push_back(fmt::format("{}: bytes went back", p.phase));
      }
      it->second = p;
    };
  }
};

// Shards `options` once per job count into <root>/dist-<N>; every tree must
// equal the one-thread tree byte for byte (files, link targets, manifest with
// the clock fixed, boot.qra, catalogs), and verify with as many threads.
void expect_same_for_every_job_count(dist::DatShardOptions options, DistributionLayout layout, const fs::path& root) {
  std::optional<std::vector<std::string>> reference;
  for (unsigned jobs : kJobCounts) {
    SCOPED_TRACE(fmt::format("jobs {}", jobs));
    ProgressLog log;
    options.jobs = jobs;
    options.out_dir = root / fmt::format("dist-{}", jobs);
    options.clock = [] { return kClock; };
    options.progress = log.sink();
    auto summary = dist::shard_distribution(options, layout);
    ASSERT_TRUE(summary.has_value()) << summary.error().debug_string();
    EXPECT_EQ(log.faults, std::vector<std::string>{});
    EXPECT_EQ(log.last[dist::kPhaseShards].records_done, summary->record_count);
    EXPECT_EQ(log.last[dist::kPhaseIngest].records_done, log.last[dist::kPhaseIngest].records_total);

    const std::vector<std::string> tree = dist_testing::tree_snapshot(options.out_dir);
    ASSERT_GT(tree.size(), summary->shard_count) << "one entry per shard at least";
    if (!reference) {
      reference = tree;
    } else {
      EXPECT_EQ(tree, *reference);
    }
    const dist::VerifyReport report = dist::verify_distribution(options.out_dir, {}, jobs);
    EXPECT_TRUE(report.ok()) << report.problems.front().path << ": " << report.problems.front().what;
    EXPECT_EQ(report.record_count, summary->record_count);
  }
}

class SynthSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto written = dat_synth::write_synth_set(dir_->path() / "dats", {.scale = 2, .seed = 1});
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static dist::DatShardOptions dat_options() {
    dist::DatShardOptions options;
    options.eor_portal = dir_->path() / "dats" / "portal.dat";
    options.eor_cell = dir_->path() / "dats" / "cell.dat";
    options.eor_local = dir_->path() / "dats" / "local.dat";
    return options;
  }
  static TempDir* dir_;
};
TempDir* SynthSet::dir_ = nullptr;

TEST_F(SynthSet, CatalogLayoutIsTheSameForEveryJobCount) {
  const TempDir out;
  expect_same_for_every_job_count(dat_options(), DistributionLayout::Catalog, out.path());
}

TEST_F(SynthSet, FlatLayoutIsTheSameForEveryJobCount) {
  const TempDir out;
  expect_same_for_every_job_count(dat_options(), DistributionLayout::Flat, out.path());
}

TEST(FixtureArchive, BothLayoutsAreTheSameForEveryJobCount) {
  const TempDir dir;
  ASSERT_NO_FATAL_FAILURE(dist_testing::build_fixture_qra(dir.path() / "fixture.qra"));
  for (DistributionLayout layout : {DistributionLayout::Flat, DistributionLayout::Catalog}) {
    SCOPED_TRACE(dist::layout_name(layout));
    dist::DatShardOptions options;
    options.input = dir.path() / "fixture.qra";
    const fs::path root = dir.path() / dist::layout_name(layout);
    expect_same_for_every_job_count(options, layout, root);
  }
}

// ---- the first failure ----

// `count` records with distinct bodies in one namespace, ids 1..count.
std::vector<Record> many_records(uint32_t count) {
  std::vector<Record> records;
  for (uint32_t id = 1; id <= count; ++id) {
    records.push_back({"eor/portal", id, dist_testing::bytes_of(fmt::format("body of record {} {}", id, id * 7919))});
  }
  return records;
}

// The messages of one run per job count.
template <typename Run>
std::vector<std::string> errors_by_job_count(Run&& run) {
  std::vector<std::string> messages;
  for (unsigned jobs : kJobCounts) {
    auto result = run(jobs);
    messages.push_back(result ? std::string("(succeeded)") : result.error().message());
  }
  return messages;
}

TEST(FirstFailure, UnreadableArchiveBodiesReportTheEarliestForEveryJobCount) {
  const TempDir dir;
  const fs::path archive = dir.path() / "cut.qra";
  ASSERT_NO_FATAL_FAILURE(dist_testing::write_archive(archive, many_records(300)));
  auto bytes = common::read_file(archive);
  ASSERT_TRUE(bytes.has_value());
  uint64_t index_offset = 0;
  {
    auto reader = dat::QraReader::open(archive);
    ASSERT_TRUE(reader.has_value());
    index_offset = reader->header().index_offset;
  }
  // Index entries are 60 bytes, the body offset at +40: point three bodies past the end.
  for (size_t entry : {270u, 61u, 140u}) (*bytes)[index_offset + 60 * entry + 40 + 3] = 0x7F;
  ASSERT_NO_FATAL_FAILURE(write_bytes(archive, *bytes));

  const std::vector<std::string> messages = errors_by_job_count([&](unsigned jobs) {
    dist::DatShardOptions options;
    options.input = archive;
    options.jobs = jobs;
    return dist::read_input_bundle(options);
  });
  EXPECT_TRUE(messages[0].starts_with("read eor/portal/0x3e: ")) << messages[0];  // entry 61 holds id 62
  EXPECT_EQ(messages, std::vector<std::string>(messages.size(), messages[0]));
}

// Blocks the shard paths of the records at `positions` (bundle order) so
// that writing them fails: a file where the catalog layout wants a prefix
// folder, a folder where the flat layout wants a shard file.
void block_shards(const std::vector<Record>& records, const std::vector<size_t>& positions, DistributionLayout layout,
                  const fs::path& out_dir) {
  fs::create_directories(out_dir / "shards");
  for (size_t at : positions) {
    const std::string hex = manifest::sha256_hex(records[at].body);
    if (layout == DistributionLayout::Flat) {
      fs::create_directories(out_dir / manifest::paths::flat_shard_path(hex));
    } else {
      std::ofstream(out_dir / "shards" / hex.substr(0, 2)) << "in the way";
    }
  }
}

TEST(FirstFailure, BlockedShardsReportTheEarliestRecordForEveryJobCount) {
  const std::vector<Record> records = many_records(400);
  // Distinct prefix folders, so that each blocked folder fails at its own record.
  std::vector<size_t> positions;
  std::vector<std::string> folders;
  for (size_t at : {350u, 97u, 220u, 96u, 300u}) {
    const std::string h2 = manifest::sha256_hex(records[at].body).substr(0, 2);
    if (std::find(folders.begin(), folders.end(), h2) == folders.end()) {
      folders.push_back(h2);
      positions.push_back(at);
    }
  }
  ASSERT_GE(positions.size(), 3u);
  const TempDir dir;
  ASSERT_NO_FATAL_FAILURE(dist_testing::write_archive(dir.path() / "in.qra", records));

  for (DistributionLayout layout : {DistributionLayout::Flat, DistributionLayout::Catalog}) {
    SCOPED_TRACE(dist::layout_name(layout));
    const std::vector<std::string> messages = errors_by_job_count([&](unsigned jobs) {
      dist::DatShardOptions options;
      options.input = dir.path() / "in.qra";
      options.out_dir = dir.path() / dist::layout_name(layout);
      options.jobs = jobs;
      fs::remove_all(options.out_dir);
      block_shards(records, positions, layout, options.out_dir);
      return dist::shard_distribution(options, layout);
    });
    // One thread meets the blocked path of the earliest record in bundle
    // order (ids sort as positions do): the flat layout at that record, the
    // catalog layout at the first record of any blocked folder.
    std::string blocked;
    if (layout == DistributionLayout::Flat) {
      blocked = "/" + manifest::sha256_hex(records[*std::min_element(positions.begin(), positions.end())].body);
    } else {
      for (const Record& r : records) {
        const std::string h2 = manifest::sha256_hex(r.body).substr(0, 2);
        if (std::find(folders.begin(), folders.end(), h2) != folders.end()) {
          blocked = "/" + h2 + "\"";
          break;
        }
      }
    }
    EXPECT_NE(messages[0].find(blocked), std::string::npos) << blocked << " in " << messages[0];
    EXPECT_EQ(messages, std::vector<std::string>(messages.size(), messages[0]));
  }
}

}  // namespace
