// The numbers dat-shard report embeds are those of info --json, diff --json
// and explain --json for the same distribution; --trust and --release; and
// the command's failures, each one line with nothing written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace report_testing {
namespace {

using cli_testing::describe;
using cli_testing::lines;
using cli_testing::TempDir;

// explain --json as the page embeds it: without the per-record list.
Json explain_without_records(const fs::path& dist) {
  // The full explain output, from which the list that the page leaves out is removed before
  // comparing.
  Json doc = json_of({"explain", "--dist", dist.string(), "--json"});
  doc.erase("records");
  return doc;
}

// Each test runs once for each layout named in INSTANTIATE_TEST_SUITE_P below.
class ReportData : public testing::TestWithParam<std::string> {};

TEST_P(ReportData, NumbersEqualInfoDiffAndExplain) {
  TempDir tmp;
  const fs::path dist = tmp / "dist";
  // Three releases, so that the diff between consecutive ones is checked twice.
  ASSERT_NO_FATAL_FAILURE(shard_releases(dist, GetParam(), 3));
  const fs::path html = tmp / "report.html";
  const RunResult r = run_report({dist.string(), "--out", html.string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  const Json page = embedded_data(html);
  ASSERT_TRUE(page.is_object());

  const Json info = json_of({"info", dist.string(), "--json"});
  EXPECT_EQ(page["info"], info);
  EXPECT_EQ(page["current_release"], info["release_id"]);
  // No release was signed and no key was given, so the page reports it as unsigned.
  EXPECT_EQ(page["signature"]["state"], "not signed");

  const Json explain = explain_without_records(dist);
  EXPECT_EQ(page["explain"], explain);
  // A distribution with no present records would make the sums below trivially equal.
  EXPECT_GT(explain["present_count"], 0);
  // The treemap's cells add up to the tallies by reason and by type.
  std::map<std::string, std::vector<uint64_t>> by_reason;
  std::map<std::string, std::vector<uint64_t>> by_type;
  for (const Json& cell : page["boot_by_reason_and_type"]) {
    for (auto* sums : {&by_reason[cell["reason"]], &by_type[cell["type"]]}) {
      sums->resize(3);
      (*sums)[0] += cell["records"].get<uint64_t>();
      (*sums)[1] += cell["present"].get<uint64_t>();
      (*sums)[2] += cell["bytes"].get<uint64_t>();
    }
  }
  for (const auto& [name, tallies] : {std::pair{"by_reason", &by_reason}, std::pair{"by_type", &by_type}}) {
    // The size check catches a name on the page that explain does not list, which the loop over
    // explain alone would miss.
    ASSERT_EQ(tallies->size(), explain[name].size()) << name;
    for (const Json& t : explain[name]) {
      const std::vector<uint64_t> expected = {t["records"], t["present"], t["bytes"]};
      EXPECT_EQ((*tallies)[t["name"]], expected) << name << " " << t["name"];
    }
  }

  // Every kept release: its record's counts, and diff --json against the one before.
  const std::vector<std::string> ids = release_ids(dist);
  ASSERT_EQ(page["releases"].size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const Json& shown = page["releases"][i];
    const Json record = Json::parse(cli_testing::read_text(dist / "releases" / ids[i] / "release.json"));
    EXPECT_EQ(shown["id"], record["id"]);
    EXPECT_EQ(shown["generated_at"], record["generated_at"]);
    EXPECT_EQ(shown["layout"], record["layout"]);
    EXPECT_EQ(shown["record_count"], record["record_count"]);
    EXPECT_EQ(shown["shard_count"], record["shard_count"]);
    EXPECT_EQ(shown["shard_bytes"], record["shard_bytes"]);
    EXPECT_EQ(shown["boot_pack_size"], record["boot_pack"]["size"]);
    // Only the last release in the id list is flagged as current.
    EXPECT_EQ(shown["current"], i + 1 == ids.size());
    if (i == 0) {
      // The oldest release has nothing before it to diff against.
      EXPECT_TRUE(shown["diff_from_previous"].is_null());
      continue;
    }
    const Json diff = json_of({"diff", (dist / "releases" / ids[i - 1]).string(), (dist / "releases" / ids[i]).string(),
                               "--json"});
    EXPECT_EQ(shown["diff_from_previous"], diff);
  }
  // The second release changed some records and the third more: neither is
  // all or nothing, so the download numbers above are not trivially equal.
  const Json& patch = page["releases"][1]["diff_from_previous"]["download"];
  EXPECT_GT(patch["files"], 0);
  EXPECT_LT(patch["files"], page["releases"][1]["shard_count"]);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReportData, testing::Values("flat", "catalog"));

TEST(ReportData, TrustChecksSignaturesAndReleaseReportsAKeptRelease) {
  TempDir tmp;
  const fs::path key = tmp / "release.key";
  const fs::path pub = tmp / "release.pub";
  const fs::path other_pub = tmp / "other.pub";
  // Two key pairs: release.key signs a release, and other.pub is the wrong key for the refusal
  // cases at the end.
  for (const auto& [secret, pub_file] : {std::pair{key, pub}, std::pair{tmp / "other.key", other_pub}}) {
    const RunResult k = cli_testing::dat_shard({"keygen", "--secret-key", secret.string(), "--public-key", pub_file.string()});
    ASSERT_EQ(k.status, 0) << describe(k);
  }
  // The first release unsigned, the second signed.
  const fs::path dist = tmp / "dist";
  ASSERT_NO_FATAL_FAILURE(shard_release(dist, "catalog", 1, 1, 1790000000));
  ASSERT_NO_FATAL_FAILURE(shard_release(dist, "catalog", 1, 2, 1790604800, {"--sign-key", key.string()}));
  const std::vector<std::string> ids = release_ids(dist);
  ASSERT_EQ(ids.size(), 2u);
  const fs::path html = tmp / "report.html";

  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* state;  // of the reported release
    std::vector<std::string> states;  // of the kept releases
  };
  // Without --trust a signature is only noticed; with the signer's public key it is verified. The
  // unsigned release reads "not signed" in both cases.
  const Case cases[] = {
      {"no key", {}, "signed, not checked", {"not signed", "signed, not checked"}},
      {"trusted key", {"--trust", pub.string()}, "signed, verified", {"not signed", "signed, verified"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {dist.string(), "--out", html.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run_report(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    const Json page = embedded_data(html);
    EXPECT_EQ(page["signature"]["state"], c.state);
    // trusted_key appears as a string only when --trust was passed.
    EXPECT_EQ(page["signature"]["trusted_key"].is_string(), !c.options.empty());
    std::vector<std::string> states;
    for (const Json& release : page["releases"]) states.push_back(release["signature"]);
    EXPECT_EQ(states, c.states);
  }

  // --release: the older release, described from its folder and explained
  // from the root's shards, as a distribution holding only it would be.
  const RunResult older = run_report({dist.string(), "--release", ids[0], "--out", html.string()});
  ASSERT_EQ(older.status, 0) << describe(older);
  const Json page = embedded_data(html);
  EXPECT_EQ(page["info"], json_of({"info", (dist / "releases" / ids[0]).string(), "--json"}));
  EXPECT_EQ(page["info"]["release_id"], ids[0]);
  // current_release still names the newest release, even though the page reports the older one.
  EXPECT_EQ(page["current_release"], ids[1]);
  EXPECT_EQ(page["signature"]["state"], "not signed");
  const fs::path alone = tmp / "alone";
  // Built the same way as the first release of dist, so its explain output is what the older
  // release alone should give.
  ASSERT_NO_FATAL_FAILURE(shard_release(alone, "catalog", 1, 1, 1790000000));
  EXPECT_EQ(page["explain"], explain_without_records(alone));
  EXPECT_TRUE(page["boot_note"].is_null());

  // What a trusted key refuses: another key's signature, an unsigned release.
  fs::remove(html);
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{dist.string(), "--trust", other_pub.string(), "--out", html.string()},
       "release.json.minisig: release.json does not verify: signed by key"},
      {{dist.string(), "--trust", pub.string(), "--release", ids[0], "--out", html.string()},
       "releases/" + ids[0] + "/release.json.minisig: missing (a signature by the trusted key is required)"},
  };
  for (const auto& [args, message] : refused) {
    const RunResult r = run_report(args);
    // Status 1, a single error line and no output file is how each refusal is expected to look.
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr(message));
    EXPECT_FALSE(fs::exists(html));
  }
}

TEST(ReportData, FailuresAreOneLineAndWriteNothing) {
  TempDir tmp;
  const fs::path dist = tmp / "dist";
  ASSERT_NO_FATAL_FAILURE(shard_releases(dist, "flat", 1));
  const std::string html = (tmp / "report.html").string();
  const std::string d = dist.string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the error line holds it
  };
  // Status 2 marks a usage error in the options; status 1 marks a failure while running, such as a
  // missing source, an unwritable output or an unknown release.
  const std::vector<Case> cases = {
      {{d}, 2, "--out is required"},
      {{"--out", html}, 2, "SOURCE is required"},
      {{d, "--out", html, "--spawn-landblock", "zz"}, 2, "--spawn-landblock: bad number 'zz'"},
      {{(tmp / "absent").string(), "--out", html}, 1, "absent"},
      {{d, "--out", (tmp / "no-such-folder" / "r.html").string()}, 1, "No such file or directory"},
      {{d, "--out", tmp.path().string()}, 1, "is a folder"},
      {{d, "--out", html, "--release", "latest"}, 1, "'latest' is not a release id"},
      {{d, "--out", html, "--release", "20200101T000000Z-000000000000"}, 1,
       "no release 20200101T000000Z-000000000000 in " + d},
      {{d, "--out", html, "--trust", (tmp / "absent.pub").string()}, 1, "absent.pub"},
      {{"ftp://example.invalid/dist", "--out", html}, 1, "unsupported URL scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run_report(c.args);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(lines(r.err).empty());
    EXPECT_THAT(lines(r.err)[0], testing::StartsWith("dat-shard: error: "));
    EXPECT_THAT(lines(r.err)[0], testing::HasSubstr(c.message));
    // A usage error prints a second line pointing to --help; any other failure prints only the
    // error line.
    EXPECT_EQ(lines(r.err).size(), c.status == 2 ? 2u : 1u) << r.err;  // a usage error adds the --help hint
    EXPECT_FALSE(fs::exists(html));
  }
}

}  // namespace
}  // namespace report_testing
