// explain --dist, info and diff of distributions served by nginx: over a URL
// the same output as over the folder nginx serves, and clear failures.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "http_fixture.h"

namespace cli_testing {
namespace {

using client_testing::Published;
using client_testing::sample_archive;
using Json = nlohmann::json;

// The sample set with another seed (records removed and changed against
// sample_archive()), packed once per process.
const fs::path& other_archive() {
  static TempDir tmp;
  static const fs::path archive = [] {
    const fs::path dats = tmp / "synth";
    const RunResult synth = dat_synth({"--out-dir", dats.string(), "--scale", "1", "--seed", "2"});
    EXPECT_EQ(synth.status, 0) << describe(synth);
    const fs::path out = tmp / "other.qra";
    std::vector<std::string> args = {"pack", "--out", out.string(), "--quiet"};
    const auto inputs = synth_inputs(dats);
    args.insert(args.end(), inputs.begin(), inputs.end());
    const RunResult pack = dat_shard(args);
    EXPECT_EQ(pack.status, 0) << describe(pack);
    return out;
  }();
  return archive;
}

void shard(const fs::path& archive, const fs::path& out, const std::string& layout,
           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"shard", "--input", archive.string(), "--out-dir", out.string(),
                                   "--layout", layout, "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = dat_shard(args);
  ASSERT_EQ(r.status, 0) << describe(r);
}

// The one release folder's id under `dir`.
std::string only_release(const fs::path& dir) {
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(dir / "releases")) ids.push_back(e.path().filename().string());
  EXPECT_EQ(ids.size(), 1u);
  return ids.empty() ? std::string() : ids.front();
}

// Runs `args` once with `url` and once with `dir` in place of "@": both must
// succeed with the same output (the folder's text with `dir` written as
// `url`, for the forms that name their source) and nothing on stderr.
void expect_same(std::vector<std::string> args, const std::string& url, const fs::path& dir) {
  std::vector<std::string> remote_args = args;
  std::vector<std::string> local_args = args;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("@")) {
      remote_args[i] = url + args[i].substr(1);
      local_args[i] = dir.string() + args[i].substr(1);
    }
  }
  const RunResult remote = dat_shard(remote_args);
  const RunResult local = dat_shard(local_args);
  ASSERT_EQ(local.status, 0) << describe(local);
  EXPECT_EQ(remote.status, 0) << describe(remote);
  EXPECT_EQ(remote.err, "");
  std::string expected = local.out;
  for (size_t at = expected.find(dir.string()); at != std::string::npos; at = expected.find(dir.string(), at)) {
    expected.replace(at, dir.string().size(), url);
    at += url.size();
  }
  EXPECT_EQ(remote.out, expected) << "dat-shard " << testing::PrintToString(remote_args);
}

class RemoteRead : public testing::TestWithParam<std::string> {};

TEST_P(RemoteRead, ExplainOverAUrlEqualsExplainOverTheFolder) {
  Published site("explain-" + GetParam());
  ASSERT_NO_FATAL_FAILURE(shard(sample_archive(), site.dir(), GetParam()));
  // The served tree and the same tree through a file:// URL.
  for (const std::string& url : {site.url(), "file://" + site.dir().string() + "/"}) {
    SCOPED_TRACE(url);
    const RunResult r = dat_shard({"explain", "--dist", url, "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_GT(Json::parse(r.out).at("records").size(), 100u);
    ASSERT_NO_FATAL_FAILURE(expect_same({"explain", "--dist", "@", "--json", "--top", "3"}, url, site.dir()));
  }
}

TEST_P(RemoteRead, InfoOverAUrlEqualsInfoOverTheFolder) {
  Published site("info-" + GetParam());
  TempDir keys;
  const RunResult keygen = dat_shard({"keygen", "--secret-key", (keys / "k.key").string(), "--public-key",
                                      (keys / "k.pub").string()});
  ASSERT_EQ(keygen.status, 0) << describe(keygen);
  ASSERT_NO_FATAL_FAILURE(
      shard(sample_archive(), site.dir(), GetParam(), {"--sign-key", (keys / "k.key").string()}));
  const fs::path signature = site.dir() / "release.json.minisig";

  // Signed; the root signature gone (404: not signed); no release record at all.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool has_release;
    bool is_signed;
  };
  const Case cases[] = {
      {"signed", [] {}, true, true},
      {"signature removed", [&] { fs::remove(signature); }, true, false},
      {"release record removed", [&] { fs::remove(site.dir() / "release.json"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const RunResult r = dat_shard({"info", site.url(), "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc.at("release_id").is_string(), c.has_release);
    EXPECT_EQ(doc.at("signature_present"), c.is_signed);
    ASSERT_NO_FATAL_FAILURE(expect_same({"info", "@", "--json"}, site.url(), site.dir()));
    ASSERT_NO_FATAL_FAILURE(expect_same({"info", "@"}, site.url(), site.dir()));
  }

  // A signature path the server refuses (403) is a failure, not "not signed".
  fs::copy_file(site.dir() / "releases" / only_release(site.dir()) / "release.json", site.dir() / "release.json");
  fs::create_directory(signature);
  const RunResult refused = dat_shard({"info", site.url()});
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "dat-shard: error: " + site.url() + "release.json.minisig: HTTP 403\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemoteRead, testing::Values("flat", "catalog"));

TEST(RemoteRead, DiffOfUrlsEqualsDiffOfTheFolders) {
  // flat/: a first release (seed 1), then the current one (seed 2);
  // catalog/: one release (seed 1).
  Published site("diff");
  const fs::path flat = site.dir() / "flat";
  const fs::path catalog = site.dir() / "catalog";
  ASSERT_NO_FATAL_FAILURE(shard(sample_archive(), flat, "flat"));
  const std::string first = "flat/releases/" + only_release(flat);
  ASSERT_NO_FATAL_FAILURE(shard(other_archive(), flat, "flat"));
  ASSERT_NO_FATAL_FAILURE(shard(sample_archive(), catalog, "catalog"));

  const RunResult changes = dat_shard({"diff", (site.dir() / first).string(), flat.string(), "--json"});
  ASSERT_EQ(changes.status, 0) << describe(changes);
  EXPECT_GT(Json::parse(changes.out).at("download").at("files"), 0u) << "the two inputs do not differ";

  // Release against root, across layouts both ways, a release URL with its closing '/'.
  const std::vector<std::vector<std::string>> pairs = {
      {"@" + first, "@flat"},
      {"@catalog/", "@flat"},
      {"@" + first + "/", "@catalog"},
  };
  for (const auto& pair : pairs) {
    ASSERT_NO_FATAL_FAILURE(expect_same({"diff", pair[0], pair[1], "--json", "--keys"}, site.url(), site.dir() / ""));
  }
  ASSERT_NO_FATAL_FAILURE(expect_same({"diff", "@" + first, "@flat", "--keys"}, site.url(), site.dir() / ""));
  // Without a release record the root's live manifest is read.
  fs::remove(catalog / "release.json");
  ASSERT_NO_FATAL_FAILURE(expect_same({"diff", "@" + first, "@catalog", "--json"}, site.url(), site.dir() / ""));

  // A release's files must match its record: a changed manifest copy is refused.
  flip_byte(site.dir() / first / "manifest.json", -3);
  const RunResult damaged = dat_shard({"diff", site.url() + first, site.url() + "flat"});
  EXPECT_EQ(damaged.status, 1) << describe(damaged);
  EXPECT_EQ(lines(damaged.err).size(), 1u) << damaged.err;
  EXPECT_NE(damaged.err.find(site.url() + first + "/manifest.json: sha256 mismatch"), std::string::npos)
      << damaged.err;
}

TEST(RemoteRead, AMissingManifestIsOneErrorLine) {
  Published site("absent");
  const std::string url = site.url() + "nothing/";
  const std::string line = "dat-shard: error: " + url + "manifest.json: HTTP 404\n";
  const std::vector<std::vector<std::string>> commands = {
      {"explain", "--dist", url, "--json"},
      {"info", url},
      {"diff", url, url},
  };
  for (const auto& args : commands) {
    const RunResult r = dat_shard(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, line) << args[0];
  }
}

}  // namespace
}  // namespace cli_testing
