/*
 * Builds the distributions the report tests inspect by running the built dat-synth and dat-shard
 * binaries, then reads back what those runs produce. synth_set keeps one synthesized DAT set per
 * seed in a process-wide temporary directory. shard_release and shard_releases feed those sets to
 * `dat-shard shard` under a fixed SOURCE_DATE_EPOCH, so each release has a known time.
 * release_ids, run_report, embedded_data and json_of read back release folders, report output, a
 * page's embedded JSON and a command's JSON, recording test failures rather than throwing.
 */
#include "report_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace report_testing {

using cli_testing::dat_shard;
using cli_testing::dat_synth;
using cli_testing::describe;

// The static TempDir and map last for the whole process, so each seed is synthesized once. A seed
// whose dat-synth run failed is still cached after the EXPECT failure, so later calls reuse that
// directory without retrying.
const fs::path& synth_set(int seed) {
  static cli_testing::TempDir tmp;
  static std::map<int, fs::path> made;
  auto it = made.find(seed);
  if (it == made.end()) {
    const fs::path dir = tmp / ("seed-" + std::to_string(seed));
    const RunResult r = dat_synth({"--out-dir", dir.string(), "--scale", "1", "--seed", std::to_string(seed)});
    EXPECT_EQ(r.status, 0) << describe(r);
    it = made.emplace(seed, dir).first;
  }
  return it->second;
}

void shard_release(const fs::path& out, const std::string& layout, int portal_seed, int rest_seed, int64_t epoch,
                   const std::vector<std::string>& extra) {
  // The portal DAT and the cell/local DATs may come from different seeds, which lets a release
  // change only part of the input.
  std::vector<std::string> args = {"shard", "--eor-portal", (synth_set(portal_seed) / "portal.dat").string(),
                                   "--eor-cell", (synth_set(rest_seed) / "cell.dat").string(),
                                   "--eor-local", (synth_set(rest_seed) / "local.dat").string(),
                                   "--out-dir", out.string(), "--layout", layout, "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  ::setenv("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str(), 1);
  const RunResult r = dat_shard(args);
  ::unsetenv("SOURCE_DATE_EPOCH");
  // Checked only after unsetenv: a failing ASSERT returns from the function, which would otherwise
  // leave the variable set.
  ASSERT_EQ(r.status, 0) << describe(r);
}

void shard_releases(const fs::path& out, const std::string& layout, int count) {
  // Each row is a (portal seed, cell/local seed) pair, and counts above 3 are capped at 3. Release
  // i gets epoch 1790000000 + i * 604800, one week apart in seconds; for example, i = 2 gives
  // 1791209600.
  const int seeds[][2] = {{1, 1}, {1, 2}, {2, 2}};
  for (int i = 0; i < count && i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(shard_release(out, layout, seeds[i][0], seeds[i][1], 1790000000 + i * 604800));
  }
}

std::vector<std::string> release_ids(const fs::path& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  // The error_code overload makes a missing releases folder yield an empty list instead of an
  // exception; the names are then sorted as strings.
  for (const auto& e : fs::directory_iterator(dir / "releases", ec)) ids.push_back(e.path().filename().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

RunResult run_report(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"report"};
  all.insert(all.end(), args.begin(), args.end());
  return dat_shard(all);
}

Json embedded_data(const fs::path& html) {
  const std::string page = cli_testing::read_text(html);
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const size_t begin = page.find(open);
  // When the opening tag is absent, end stays npos, so both a missing tag and a missing close tag
  // reach the same failure; the close tag is searched from the opening tag on.
  const size_t end = begin == std::string::npos ? begin : page.find("</script>", begin);
  if (end == std::string::npos) {
    ADD_FAILURE() << html << " holds no report data";
    return Json();
  }
  const size_t from = begin + open.size();
  // With exceptions disabled, malformed JSON comes back as a discarded value, which is turned into
  // a test failure and a null Json.
  Json data = Json::parse(page.substr(from, end - from), nullptr, false);
  if (data.is_discarded()) {
    ADD_FAILURE() << html << ": the report data is not JSON";
    return Json();
  }
  return data;
}

Json json_of(const std::vector<std::string>& args) {
  const RunResult r = dat_shard(args);
  EXPECT_EQ(r.status, 0) << describe(r);
  // The document is returned even when the status check or the parse failed; a failed parse is a
  // discarded value.
  Json doc = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  return doc;
}

}  // namespace report_testing
