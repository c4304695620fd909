// explain and info from the command line: explain agrees with the boot pack
// the shard tool writes, from every kind of input; its JSON and Graphviz
// forms; info's summary of a distribution.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli_harness.h"
#include "dat/archive.h"
#include "dat_testing/asset_encoders.h"

namespace cli_testing {
namespace {

using json = nlohmann::ordered_json;

// Collects the key of each record in the boot pack, in index order, in the same form explain
// prints. The form is namespace, then ":0x", then the file id as eight upper-case hex digits, so
// id 0xA9B4FFFE in eor/cell gives "eor/cell:0xA9B4FFFE" and id 1 gives "…:0x00000001". A failed
// open or index read records a non-fatal failure and returns the keys gathered so far, which is an
// empty list.
std::vector<std::string> boot_keys(const fs::path& boot) {
  std::vector<std::string> keys;
  auto reader = dat::QraReader::open(boot);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only compile in functions returning
  // void; the explicit return below stops the work instead.
  EXPECT_TRUE(reader) << reader.error().to_string();
  if (!reader) return keys;
  auto index = reader->read_index();
  EXPECT_TRUE(index);
  if (!index) return keys;
  for (const auto& entry : *index) {
    const auto ns = entry.namespace_id();
    // Eight hex digits and the terminator fit in 16 bytes; snprintf cuts any longer output instead
    // of writing past the buffer.
    char id[16];
    std::snprintf(id, sizeof id, "%08X", entry.file_id);
    keys.push_back(std::string(ns->as_str()) + ":0x" + id);
  }
  return keys;
}

// Runs "explain --json" with the given source options appended, expects status 0 and a silent
// stderr, and parses stdout. json::parse throws on output that is not JSON, which fails the
// calling test with an exception.
json explain_json(const std::vector<std::string>& source) {
  std::vector<std::string> args = {"explain", "--json"};
  args.insert(args.end(), source.begin(), source.end());
  const RunResult r = dat_shard(args);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  return json::parse(r.out);
}

// Keeps, in document order, the key of each record whose "present" is true; keeping the order lets
// the comparison with boot_keys check order as well as content.
std::vector<std::string> present_keys(const json& doc) {
  std::vector<std::string> keys;
  for (const auto& record : doc["records"]) {
    if (record["present"].get<bool>()) keys.push_back(record["key"].get<std::string>());
  }
  return keys;
}

// A named way to build a source: make writes its files under the given directory and returns the
// options to place after the subcommand.
struct Input {
  const char* name;
  std::function<std::vector<std::string>(const TempDir&)> make;  // writes the input, returns its options
};

// Built once on first call; the fixture is a single archive passed with --input, the sample set is
// whatever options synth_inputs returns for the written files.
const std::vector<Input>& inputs() {
  static const std::vector<Input> all = {
      {"fixture",
       [](const TempDir& tmp) {
         write_fixture(tmp / "in.qra");
         return std::vector<std::string>{"--input", (tmp / "in.qra").string()};
       }},
      {"sample set",
       [](const TempDir& tmp) {
         write_synth(tmp / "dats");
         return synth_inputs(tmp / "dats");
       }},
  };
  return all;
}

// explain's present records are boot.qra's records, in its order, from the
// source and from the distribution of either layout written from it.
TEST(CliExplain, RecordsEqualTheBootPackFromEveryInput) {
  // Each input gets its own TempDir, so the two sources never share files.
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.name);
    TempDir tmp;
    const std::vector<std::string> source = input.make(tmp);
    // Computed once per input and compared with both layouts below, so both layouts must yield the
    // same explain output.
    const json from_source = explain_json(source);
    for (const char* layout : {"catalog", "flat"}) {
      SCOPED_TRACE(layout);
      const fs::path dist = tmp / layout;
      std::vector<std::string> args = {"shard", "--out-dir", dist.string(), "--layout", layout};
      args.insert(args.end(), source.begin(), source.end());
      const RunResult shard = dat_shard(args);
      ASSERT_EQ(shard.status, 0) << describe(shard);

      const std::vector<std::string> covers = boot_keys(dist / "boot.qra");
      // Without this, an empty boot pack and an empty present list would compare equal and pass.
      ASSERT_FALSE(covers.empty());
      EXPECT_EQ(present_keys(from_source), covers);
      // Compares whole documents, so the distribution must reproduce missing records, counts and
      // reasons too, not only the present keys.
      EXPECT_EQ(explain_json({"--dist", dist.string()}), from_source);
    }
  }
}

// Checks the member names of the JSON and their order, then pins the counts and one record for the
// fixture.
TEST(CliExplain, JsonCarriesEveryMemberOfTheSchema) {
  TempDir tmp;
  write_fixture(tmp / "in.qra");
  const json doc = explain_json({"--input", (tmp / "in.qra").string(), "--top", "1"});
  std::vector<std::string> members;
  // ordered_json keeps members in the order they appear in the text, so this vector checks the
  // output's member order.
  for (const auto& [key, value] : doc.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"spawn_landblock", "landblocks", "record_count", "present_count",
                                               "present_bytes", "missing_count", "missing_reference_count",
                                               "records", "missing", "by_reason", "by_type", "placed_model_count",
                                               "placed_models", "undecodable_landblock_infos",
                                               "undecodable_records", "unreadable_records", "depth_limited"}));
  EXPECT_EQ(doc["spawn_landblock"], "0xA9B4");
  EXPECT_EQ(doc["landblocks"].size(), 9u);
  // Six essentials, nine terrain and nine info keys; the fixture holds four of them.
  EXPECT_EQ(doc["record_count"], 24);
  EXPECT_EQ(doc["present_count"], 4);
  // Present and missing add up to the total: 4 + 20 = 24.
  EXPECT_EQ(doc["missing_count"], 20);
  EXPECT_EQ(doc["missing"].size(), 20u);
  EXPECT_EQ(doc["missing_reference_count"], 0);

  json info;
  for (const auto& record : doc["records"]) {
    // The last match wins; with no match info stays null and the comparison below fails.
    if (record["key"] == "eor/cell:0xA9B4FFFE") info = record;
  }
  // Comparing the whole object pins every member, including the nulls and empty list of the walk
  // fields, which only records reached by the walk fill in.
  EXPECT_EQ(info, json::parse(R"({"key": "eor/cell:0xA9B4FFFE", "type": "landblock info", "size": 14,
      "present": true, "reason": "landblock info of 0xA9B4", "reason_class": "landblock info",
      "landblock": "0xA9B4", "role": null, "parent": null, "depth": null, "met_again_as": []})"));
  // The fixture's info record is text, not a landblock info.
  ASSERT_EQ(doc["undecodable_landblock_infos"].size(), 1u);
  EXPECT_EQ(doc["undecodable_landblock_infos"][0]["key"], "eor/cell:0xA9B4FFFE");
  EXPECT_FALSE(doc["undecodable_landblock_infos"][0]["error"].get<std::string>().empty());

  // A record reached by the walk, from the sample set.
  write_synth(tmp / "dats");
  const json sample = explain_json(synth_inputs(tmp / "dats"));
  bool saw_walk = false;
  for (const auto& record : sample["records"]) {
    // Records with no role were not reached by the walk and are skipped; the checks below cover
    // walk records only.
    if (record["role"].is_null()) continue;
    saw_walk = true;
    // A walk record's reason is its role and parent joined by " reached from ".
    EXPECT_EQ(record["reason"], record["role"].get<std::string>() + " reached from " + record["parent"].get<std::string>());
    EXPECT_TRUE(record["depth"].is_number_unsigned());
    EXPECT_TRUE(record["landblock"].is_null());
  }
  EXPECT_TRUE(saw_walk);
  ASSERT_EQ(sample["placed_models"].size(), 10u);  // --top defaults to 10
  // The total over all placed models exceeds the ten listed, so the list is a cut and not the
  // whole set.
  EXPECT_GT(sample["placed_model_count"].get<uint64_t>(), 10u);
  const auto& heaviest = sample["placed_models"][0];
  for (const char* member : {"key", "type", "placements", "exclusive_records", "exclusive_bytes", "total_records",
                             "total_bytes"}) {
    EXPECT_TRUE(heaviest.contains(member)) << member;
  }
  EXPECT_LE(heaviest["exclusive_bytes"].get<uint64_t>(), heaviest["total_bytes"].get<uint64_t>());
  // Only the first two entries are compared, which checks that the heaviest by exclusive bytes
  // comes first.
  EXPECT_GE(heaviest["exclusive_bytes"].get<uint64_t>(), sample["placed_models"][1]["exclusive_bytes"].get<uint64_t>());
}

// The graph renders with Graphviz's dot, with one node per kept record and
// one per neighbourhood landblock.
TEST(CliExplain, DotRendersWithOneNodePerKeptRecord) {
  TempDir tmp;
  write_synth(tmp / "dats");
  std::vector<std::string> args = {"explain", "--dot"};
  const auto source = synth_inputs(tmp / "dats");
  args.insert(args.end(), source.begin(), source.end());
  const RunResult dot = dat_shard(args);
  ASSERT_EQ(dot.status, 0) << describe(dot);
  // dot reads the graph from a file, so the output is written out first.
  write_text(tmp / "boot.dot", dot.out);

  // Needs Graphviz's dot at this fixed path; a render error makes the status non-zero or fills
  // stderr.
  const RunResult svg = run("/usr/bin/dot", {"-Tsvg", "-o", (tmp / "boot.svg").string(), (tmp / "boot.dot").string()});
  ASSERT_EQ(svg.status, 0) << describe(svg);
  EXPECT_EQ(svg.err, "");
  const std::string text = read_text(tmp / "boot.svg");

  // <g id="node12" class="node">\n<title>eor/portal:0x01000001</title>
  const std::regex node(R"(<g id="node\d+" class="node">\s*<title>([^<]*)</title>)");
  // A multiset, so a record drawn twice would show up as an extra element and fail the comparison.
  std::multiset<std::string> records;
  size_t landblocks = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), node); it != std::sregex_iterator(); ++it) {
    const std::string title = (*it)[1];
    if (title.starts_with("landblock ")) {
      ++landblocks;
    } else {
      records.insert(title);
    }
  }
  std::multiset<std::string> expected;
  const json doc = explain_json(source);
  // Every record in the JSON, present or missing, is expected as a node.
  for (const auto& record : doc["records"]) expected.insert(record["key"].get<std::string>());
  EXPECT_EQ(records, expected);
  EXPECT_EQ(landblocks, 9u);
  // One edge per first reach: every record but the six essentials.
  const std::regex edge(R"(<g id="edge\d+" class="edge">)");
  const auto edges = std::distance(std::sregex_iterator(text.begin(), text.end(), edge), std::sregex_iterator());
  // Example: with 30 records the graph must hold 24 edges.
  EXPECT_EQ(static_cast<size_t>(edges), expected.size() - 6);
}

// Usage errors end with status 2, input it cannot read with status 1; in both cases stdout stays
// empty and stderr starts with the error prefix.
TEST(CliExplain, UsageAndInputErrors) {
  TempDir tmp;
  write_fixture(tmp / "in.qra");
  const std::string in = (tmp / "in.qra").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // start of the error text after "dat-shard: error: "
  };
  const std::vector<Case> cases = {
      {{"explain"}, 2, "--input, --eor-portal or --dist is required"},
      {{"explain", "--input", in, "--json", "--dot"}, 2, "--json excludes --dot"},
      {{"explain", "--input", in, "--dist", tmp.path().string()}, 2, "--dist cannot be combined"},
      {{"explain", "--input", in, "--spawn-landblock", "0xZZ"}, 2, "--spawn-landblock: bad number"},
      {{"explain", "--input", in, "--top", "ten"}, 2, "--top: bad number"},
      {{"explain", "--input", (tmp / "absent.qra").string()}, 1, (tmp / "absent.qra").string()},
      {{"explain", "--dist", (tmp / "absent").string()}, 1, (tmp / "absent" / "manifest.json").string()},
      {{"info"}, 2, "DIR is required"},
      {{"info", (tmp / "absent").string()}, 1, (tmp / "absent" / "manifest.json").string()},
  };
  for (const Case& c : cases) {
    // The last argument labels each case in failure output.
    SCOPED_TRACE(c.args.back());
    const RunResult r = dat_shard(c.args);
    EXPECT_EQ(r.status, c.status) << describe(r);
    // rfind with position 0 matches only at the start, so this is a starts-with test.
    EXPECT_EQ(r.err.rfind("dat-shard: error: " + c.error, 0), 0u) << describe(r);
    EXPECT_EQ(r.out, "");
  }
}

// shard's closing line counts what explain lists: here one info that does
// not decode, two placed models the archive lacks and one that does not decode.
TEST(CliExplain, ShardNamesWhatTheBootPackLostAndOnlyThen) {
  // The info lists three objects. 0x01000001 and 0x02000001 are absent from the archive (2
  // missing), and 0x02000002 is present but holds text (1 undecodable). The second info at
  // 0xA9B5FFFE is text too (1 undecodable info), matching the closing line below.
  TempDir tmp;
  dat::LandblockInfo info;
  info.id = 0xA9B4FFFE;
  for (uint32_t id : {0x01000001u, 0x02000001u, 0x02000002u}) {
    dat::Stab stab;
    stab.id = id;
    info.objects.push_back(stab);
  }
  write_archive(tmp / "in.qra", {{"eor/cell", 0xA9B4FFFE, dat_testing::encode_landblock_info(info)},
                                 {"eor/cell", 0xA9B5FFFE, bytes_of("not an info")},
                                 {"eor/portal", 0x02000002, bytes_of("not a setup model")}});
  const RunResult shard = dat_shard({"shard", "--input", (tmp / "in.qra").string(), "--out-dir", (tmp / "d").string()});
  ASSERT_EQ(shard.status, 0) << describe(shard);
  // Counts of one take the singular "record", the count of two the plural.
  EXPECT_EQ(lines(shard.out).back(),
            "boot pack: 1 landblock info record did not decode, 2 referenced records missing, "
            "1 referenced record did not decode; see dat-shard explain");

  const json doc = explain_json({"--input", (tmp / "in.qra").string()});
  EXPECT_EQ(doc["undecodable_landblock_infos"].size(), 1u);
  EXPECT_EQ(doc["missing_reference_count"], 2);
  ASSERT_EQ(doc["undecodable_records"].size(), 1u);
  EXPECT_EQ(doc["undecodable_records"][0]["key"], "eor/portal:0x02000002");

  // Nothing lost, nothing said: the sample set.
  write_synth(tmp / "dats");
  std::vector<std::string> args = {"shard", "--out-dir", (tmp / "sample").string()};
  const auto source = synth_inputs(tmp / "dats");
  args.insert(args.end(), source.begin(), source.end());
  const RunResult sample = dat_shard(args);
  ASSERT_EQ(sample.status, 0) << describe(sample);
  // The sample set's output is exactly five lines, so no closing note about lost records was
  // added.
  EXPECT_EQ(lines(sample.out).size(), 5u) << sample.out;
  EXPECT_EQ(explain_json(source)["missing_reference_count"], 0);
}

// A distribution whose shard file of a kept record is gone: explain still
// runs, and names the record it could not read.
TEST(CliExplain, DistWithAMissingShardNamesTheUnreadableRecord) {
  TempDir tmp;
  write_fixture(tmp / "in.qra");
  const fs::path dist = tmp / "dist";
  ASSERT_EQ(dat_shard({"shard", "--input", (tmp / "in.qra").string(), "--out-dir", dist.string(), "--layout", "flat"})
                .status,
            0);
  // The manifest maps each key to its shard file, with the url relative to the distribution
  // directory.
  const json manifest = json::parse(read_text(dist / "manifest.json"));
  const std::string url = manifest["shards"]["eor/cell:0xA9B4FFFE"]["url"];
  // fs::remove returns false when nothing was removed, so the test stops if the shard file was not
  // where the manifest says.
  ASSERT_TRUE(fs::remove(dist / url));

  const json doc = explain_json({"--dist", dist.string()});
  ASSERT_EQ(doc["unreadable_records"].size(), 1u);
  EXPECT_EQ(doc["unreadable_records"][0]["key"], "eor/cell:0xA9B4FFFE");
  // The error text must contain the shard file's url.
  EXPECT_NE(doc["unreadable_records"][0]["error"].get<std::string>().find(url), std::string::npos)
      << "the error names the shard file";
  // An unreadable shard is not counted as an undecodable info as well.
  EXPECT_TRUE(doc["undecodable_landblock_infos"].empty());

  // Around another landblock than the one the distribution was built for,
  // the keep set and boot.qra disagree, and a note says so.
  const RunResult other = dat_shard({"explain", "--dist", dist.string(), "--spawn-landblock", "0x1010", "--json"});
  EXPECT_EQ(other.status, 0) << describe(other);
  EXPECT_EQ(other.err, "dat-shard: note: " + (dist / "boot.qra").string() +
                           " holds 4 records, this keep set 1 of the distribution's records: was it built around "
                           "another --spawn-landblock than 0x1010?\n");
}

// Builds each layout from the sample set and checks info against shard's own JSON summary and the
// manifest.
TEST(CliInfo, DescribesBothLayouts) {
  TempDir tmp;
  write_synth(tmp / "dats");
  for (const char* layout : {"catalog", "flat"}) {
    SCOPED_TRACE(layout);
    const fs::path dist = tmp / layout;
    std::vector<std::string> args = {"shard", "--json", "--out-dir", dist.string(), "--layout", layout};
    const auto source = synth_inputs(tmp / "dats");
    args.insert(args.end(), source.begin(), source.end());
    const RunResult shard = dat_shard(args);
    ASSERT_EQ(shard.status, 0) << describe(shard);
    // Parsing shard's --json output gives the counts that info must repeat.
    const json summary = json::parse(shard.out);

    const RunResult r = dat_shard({"info", dist.string(), "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const json info = json::parse(r.out);
    const json manifest = json::parse(read_text(dist / "manifest.json"));
    EXPECT_EQ(info["layout"], layout);
    EXPECT_EQ(info["generated_at"], manifest["generated_at"]);
    EXPECT_EQ(info["source"], manifest["source"]);
    EXPECT_EQ(info["record_count"], summary["record_count"]);
    EXPECT_EQ(info["shard_count"], summary["shard_count"]);
    // One namespaces entry per namespace that shard counted.
    EXPECT_EQ(info["namespaces"].size(), summary["namespace_count"].get<size_t>());
    EXPECT_EQ(info["boot_pack"]["record_count"], summary["boot_record_count"]);
    EXPECT_EQ(info["boot_pack"]["size"], summary["boot_size"]);

    // Per namespace: counts add up, and the shard bytes are the files on disk.
    uint64_t records = 0;
    uint64_t shard_bytes = 0;
    for (const auto& ns : info["namespaces"]) {
      records += ns["record_count"].get<uint64_t>();
      // A namespace cannot have more shard files than records.
      EXPECT_LE(ns["shard_count"].get<uint64_t>(), ns["record_count"].get<uint64_t>());
    }
    EXPECT_EQ(records, info["record_count"].get<uint64_t>());
    // Only files under shards/ count, so boot.qra and manifest.json are left out.
    for (const auto& entry : fs::recursive_directory_iterator(dist / "shards")) {
      // is_regular_file follows links, so the is_symlink check keeps a link to a file out of the
      // total.
      if (entry.is_regular_file() && !entry.is_symlink()) shard_bytes += entry.file_size();
    }
    EXPECT_EQ(info["shard_bytes"].get<uint64_t>(), shard_bytes);

    const RunResult text = dat_shard({"info", dist.string()});
    ASSERT_EQ(text.status, 0) << describe(text);
    // The first line of the plain-text form names the directory, layout and generation time from
    // the manifest.
    EXPECT_EQ(lines(text.out)[0], dist.string() + ": " + layout + " layout, generated " +
                                      manifest["generated_at"].get<std::string>());
  }

  // A release record and its signature beside the manifest.
  const fs::path dist = tmp / "catalog";
  // info copies release_id from release.json beside the manifest.
  write_text(dist / "release.json", R"({"id": "20261212T183000Z-3fa2c1b0d4e5"})");
  // The file holds only a comment line, and signature_present is still true, so the test checks
  // presence, not content.
  write_text(dist / "release.json.minisig", "untrusted comment: x\n");
  // The status of these two runs is not checked; a failed run leaves stdout empty and json::parse
  // throws.
  const json info = json::parse(dat_shard({"info", dist.string(), "--json"}).out);
  EXPECT_EQ(info["release_id"], "20261212T183000Z-3fa2c1b0d4e5");
  EXPECT_EQ(info["signature_present"], true);
  fs::remove(dist / "release.json.minisig");
  // With the signature file removed, the same distribution reports false.
  EXPECT_EQ(json::parse(dat_shard({"info", dist.string(), "--json"}).out)["signature_present"], false);
}

}  // namespace
}  // namespace cli_testing
