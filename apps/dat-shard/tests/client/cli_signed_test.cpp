// Signed releases read over HTTP from nginx: fetch, verify URL and mirror with
// --trust and --release against records signed by dat-shard and by the
// minisign tool; every tampered file named; mirrors of every kept release
// identical to the source and verifying locally.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "http_fixture.h"
#include "manifest/catalog.h"
#include "manifest/manifest.h"

namespace cli_testing {
namespace {

using client_testing::Published;

constexpr int64_t kEpoch = 1797000000;

// Sample inputs: the second grows the first (records added, others
// changed), the third has another seed.
const fs::path& input(int i) {
  static TempDir tmp;
  static std::vector<fs::path> dirs = [] {
    const char* seeds[3] = {"1", "1", "2"};
    const char* scales[3] = {"1", "2", "1"};
    std::vector<fs::path> out;
    for (int k = 0; k < 3; ++k) {
      out.push_back(tmp / ("synth-" + std::to_string(k)));
      const RunResult r = dat_synth({"--out-dir", out.back().string(), "--seed", seeds[k], "--scale", scales[k]});
      EXPECT_EQ(r.status, 0) << describe(r);
    }
    return out;
  }();
  return dirs[static_cast<size_t>(i)];
}

std::string minisign_exe() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/minisign";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << "minisign is not installed (scripts/setup.sh installs it)";
  return "minisign";
}

// Our key pair, and one made by the minisign tool.
struct Keys {
  TempDir dir;
  std::string key = (dir / "ours.key").string();
  std::string pub = (dir / "ours.pub").string();
  std::string mkey = (dir / "minisign.key").string();
  std::string mpub = (dir / "minisign.pub").string();
  Keys() {
    const RunResult made = dat_shard({"keygen", "--secret-key", key, "--public-key", pub});
    EXPECT_EQ(made.status, 0) << describe(made);
    const RunResult m = run(minisign_exe(), {"-G", "-W", "-p", mpub, "-s", mkey});
    EXPECT_EQ(m.status, 0) << describe(m);
  }
};
const Keys& keys() {
  static Keys k;
  return k;
}

// Shards input `i` into `dir` at kEpoch + 60 * i.
void shard(const fs::path& dir, int i, const std::string& layout, std::vector<std::string> extra) {
  ::setenv("SOURCE_DATE_EPOCH", std::to_string(kEpoch + 60 * i).c_str(), 1);
  std::vector<std::string> args = {"shard", "--out-dir", dir.string(), "--layout", layout, "--quiet"};
  const auto inputs = synth_inputs(input(i));
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = dat_shard(args);
  ::unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(r.status, 0) << describe(r);
}

// The release ids of `dir`, oldest first.
std::vector<std::string> release_ids(const fs::path& dir) {
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(dir / "releases")) ids.push_back(e.path().filename().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A local verify line as the same check over HTTP prints it: the URL in
// place of the directory, and no link count (a web server has none).
std::string as_remote(std::string line, const fs::path& dir, const std::string& url) {
  line.replace(0, 4 + dir.string().size(), "ok: " + url);
  if (const size_t links = line.find(" links, boot"); links != std::string::npos) {
    const size_t from = line.rfind(", ", links);
    line.erase(from, links + 6 - from);
  }
  return line;
}

// The 32 hex digits of a record's body digest in a release's catalog copy.
std::map<std::string, std::string> catalog_digests(const fs::path& dir, const std::string& id) {
  std::map<std::string, std::string> out;
  const auto bytes = read_bytes(dir / "releases" / id / "manifest" / "eor-portal.bin");
  auto catalog = manifest::NamespaceCatalog::read_from(bytes, "eor/portal");
  EXPECT_TRUE(catalog);
  if (!catalog) return out;
  for (const auto& e : catalog->entries()) {
    out[manifest::format_shard_key("eor/portal", e.file_id)] = manifest::hex_lower(e.sha256_prefix);
  }
  return out;
}

TEST(SignedReleases, TrustAndReleaseOverHttpAndEveryTamperedFileNamed) {
  Published site("signed");
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(shard(site.dir(), i, "catalog", {"--sign-key", keys().key}));
  const std::vector<std::string> ids = release_ids(site.dir());
  ASSERT_EQ(ids.size(), 2u);
  const std::string url = site.url();
  const std::string pub = keys().pub;

  // The current and the kept release verify over HTTP as they do on disk.
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{}, {"--release", ids[0]}}) {
    std::vector<std::string> local = {"verify", site.dir().string(), "--trust", pub, "--quiet"};
    std::vector<std::string> remote = {"verify", url, "--trust", pub, "--quiet"};
    local.insert(local.end(), extra.begin(), extra.end());
    remote.insert(remote.end(), extra.begin(), extra.end());
    const RunResult on_disk = dat_shard(local);
    const RunResult over_http = dat_shard(remote);
    ASSERT_EQ(on_disk.status, 0) << describe(on_disk);
    ASSERT_EQ(over_http.status, 0) << describe(over_http);
    EXPECT_EQ(over_http.out, as_remote(on_disk.out, site.dir(), url));
    EXPECT_NE(over_http.out.find("release " + (extra.empty() ? ids[1] + " (current)" : ids[0] + " (kept)")),
              std::string::npos)
        << over_http.out;
  }

  // A record that changed between the releases: each release gives its own body.
  const auto old_digests = catalog_digests(site.dir(), ids[0]);
  const auto new_digests = catalog_digests(site.dir(), ids[1]);
  std::string changed;
  for (const auto& [key, digest] : old_digests) {
    if (auto it = new_digests.find(key); it != new_digests.end() && it->second != digest) {
      changed = key;
      break;
    }
  }
  ASSERT_FALSE(changed.empty()) << "the inputs change no eor/portal record";
  for (const auto& [extra, digest] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, new_digests.at(changed)}, {{"--release", ids[0]}, old_digests.at(changed)}}) {
    std::vector<std::string> args = {"fetch", url, changed, "--trust", pub, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = dat_shard(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(nlohmann::json::parse(r.out)["sha256"].get<std::string>().starts_with(digest)) << r.out;
  }

  // One file altered at a time: verify names only that file, and so does
  // fetch when it reads it (a record fetch does not read the boot pack).
  struct Tamper {
    std::string file;
    int64_t offset;
    std::string named;  // the file every problem line and the fetch error name
    std::string what;   // part of the fetch error
  };
  const std::string key = "eor/portal:0x0E000002";
  const std::vector<Tamper> cases = {
      {"release.json", 20, "release.json.minisig", "release.json does not verify"},
      {"manifest.json", -3, "manifest.json", "sha256 mismatch"},
      {"manifest/eor-portal.bin", 40, "manifest/eor-portal.bin", "sha256 mismatch"},
      {"boot.qra", 100, "boot.qra", ""},
      {"release.json.minisig", -5, "", ""},  // the release folder's signature of the same bytes stands in
  };
  // The live files share their bytes with the release folder's copies (hard
  // links): an altered one is a new file put in place, as an upload would.
  const auto replace = [](const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::remove(path);
    write_bytes(path, bytes);
  };
  for (const Tamper& t : cases) {
    SCOPED_TRACE(t.file);
    const fs::path path = site.dir() / t.file;
    const auto original = read_bytes(path);
    auto altered = original;
    altered[static_cast<size_t>(t.offset < 0 ? static_cast<int64_t>(altered.size()) + t.offset : t.offset)] ^= 0xFF;
    replace(path, altered);
    const RunResult verify = dat_shard({"verify", url, "--trust", pub, "--quiet"});
    const RunResult fetch = dat_shard({"fetch", url, key, "--trust", pub});
    replace(path, original);
    if (t.named.empty()) {
      EXPECT_EQ(verify.status, 0) << describe(verify);
      EXPECT_EQ(fetch.status, 0) << describe(fetch);
      continue;
    }
    EXPECT_EQ(verify.status, 1) << describe(verify);
    ASSERT_FALSE(verify.out.empty());
    for (const std::string& line : lines(verify.out)) EXPECT_TRUE(line.starts_with(url + t.named + ": ")) << line;
    if (t.what.empty()) {
      EXPECT_EQ(fetch.status, 0) << describe(fetch);
    } else {
      EXPECT_EQ(fetch.status, 1) << describe(fetch);
      EXPECT_EQ(lines(fetch.err).size(), 1u) << fetch.err;
      EXPECT_NE(fetch.err.find(url + t.named + ": "), std::string::npos) << fetch.err;
      EXPECT_NE(fetch.err.find(t.what), std::string::npos) << fetch.err;
    }
  }

  // A release the server does not have, and a malformed id.
  const RunResult unknown = dat_shard({"verify", url, "--release", "20000101T000000Z-000000000000", "--quiet"});
  EXPECT_EQ(unknown.status, 1) << describe(unknown);
  EXPECT_EQ(unknown.out, url + "releases/20000101T000000Z-000000000000/release.json: missing (no release 20000101T000000Z-000000000000)\n");
  const RunResult malformed = dat_shard({"fetch", url, key, "--release", "../x"});
  EXPECT_EQ(malformed.status, 1) << describe(malformed);
  EXPECT_NE(malformed.err.find("\"../x\" is not a release id"), std::string::npos) << malformed.err;
}

TEST(SignedReleases, RecordSignedByTheMinisignToolIsTrustedAndMirrored) {
  Published site("minisigned");
  ASSERT_NO_FATAL_FAILURE(shard(site.dir(), 0, "flat", {}));
  const std::string id = release_ids(site.dir()).at(0);
  std::time_t t = kEpoch;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &tm);
  for (const fs::path& record : {site.dir() / "release.json", site.dir() / "releases" / id / "release.json"}) {
    const RunResult s = run(minisign_exe(), {"-S", "-s", keys().mkey, "-m", record.string(), "-t",
                                             "id:" + id + " generated_at:" + at});
    ASSERT_EQ(s.status, 0) << describe(s);
  }
  const std::string url = site.url();

  const RunResult verify = dat_shard({"verify", url, "--trust", keys().mpub, "--quiet"});
  EXPECT_EQ(verify.status, 0) << describe(verify);
  EXPECT_TRUE(verify.out.starts_with("ok: " + url + ": release " + id + " (current), signed by key ")) << verify.out;
  const RunResult fetch = dat_shard({"fetch", url, "eor/portal:0x0E000002", "--trust", keys().mpub});
  EXPECT_EQ(fetch.status, 0) << describe(fetch);
  EXPECT_FALSE(fetch.out.empty());

  // Our key did not sign it.
  const RunResult other = dat_shard({"fetch", url, "eor/portal:0x0E000002", "--trust", keys().pub});
  EXPECT_EQ(other.status, 1) << describe(other);
  EXPECT_TRUE(other.err.starts_with("dat-shard: error: " + url + "release.json.minisig: release.json does not verify: "))
      << other.err;

  // The mirror holds the record and both signatures, byte for byte.
  TempDir tmp;
  const fs::path out = tmp / "copy";
  const RunResult mirror = dat_shard({"mirror", url, "--out-dir", out.string(), "--trust", keys().mpub, "--quiet"});
  ASSERT_EQ(mirror.status, 0) << describe(mirror);
  expect_same_tree(site.dir(), out);
  const RunResult local = dat_shard({"verify", out.string(), "--trust", keys().mpub, "--quiet"});
  EXPECT_EQ(local.status, 0) << describe(local);
}

TEST(SignedReleases, WithoutReleaseRecordsMirrorCopiesTheLayoutAndTrustFails) {
  Published site("no-releases");
  ASSERT_NO_FATAL_FAILURE(shard(site.dir(), 0, "flat", {}));
  // As written before release records existed.
  fs::remove_all(site.dir() / "releases");
  fs::remove(site.dir() / "release.json");
  TempDir tmp;
  const fs::path out = tmp / "copy";
  const RunResult mirror = dat_shard({"mirror", site.url(), "--out-dir", out.string(), "--all-releases", "--quiet"});
  ASSERT_EQ(mirror.status, 0) << describe(mirror);
  EXPECT_EQ(mirror.out.find("release"), std::string::npos) << mirror.out;
  expect_same_tree(site.dir(), out);

  const RunResult verify = dat_shard({"verify", site.url(), "--trust", keys().pub, "--quiet"});
  EXPECT_EQ(verify.status, 1) << describe(verify);
  EXPECT_EQ(verify.out, site.url() + "release.json: missing (the distribution has no release record)\n");
  const RunResult fetch = dat_shard({"fetch", site.url(), "eor/portal:0x0E000002", "--trust", keys().pub});
  EXPECT_EQ(fetch.status, 1) << describe(fetch);
  EXPECT_EQ(fetch.err, "dat-shard: error: " + site.url() + "release.json: not found\n");
}

TEST(SignedReleases, MirrorOfEveryKeptReleaseIsIdenticalAndVerifies) {
  Published site("all-releases");
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(shard(site.dir(), i, "catalog", {"--sign-key", keys().key}));
  const RunResult prune = dat_shard({"prune", site.dir().string(), "--keep", "2"});
  ASSERT_EQ(prune.status, 0) << describe(prune);
  const std::vector<std::string> ids = release_ids(site.dir());
  ASSERT_EQ(ids.size(), 2u);  // the first release is gone; the chain of `previous` ends there
  const std::string pub = keys().pub;
  TempDir tmp;
  const fs::path out = tmp / "copy";
  const std::vector<std::string> args = {"mirror", site.url(), "--out-dir", out.string(), "--trust", pub,
                                         "--all-releases", "--quiet"};

  const RunResult mirror = dat_shard(args);
  ASSERT_EQ(mirror.status, 0) << describe(mirror);
  EXPECT_NE(mirror.out.find(", 2 releases (" + ids[1] + " current)"), std::string::npos) << mirror.out;
  expect_same_tree(site.dir(), out);
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{}, {"--release", ids[0]}}) {
    std::vector<std::string> verify = {"verify", out.string(), "--trust", pub, "--quiet"};
    verify.insert(verify.end(), extra.begin(), extra.end());
    const RunResult r = dat_shard(verify);
    EXPECT_EQ(r.status, 0) << describe(r);
  }
  const RunResult again = dat_shard(args);
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_NE(again.out.find("(0 fetched, 0 bytes)"), std::string::npos) << again.out;

  // A kept release mirrored as the current one: its files live, its record the pointer.
  const fs::path back = tmp / "back";
  const RunResult rollback =
      dat_shard({"mirror", site.url(), "--out-dir", back.string(), "--trust", pub, "--release", ids[0], "--quiet"});
  ASSERT_EQ(rollback.status, 0) << describe(rollback);
  EXPECT_EQ(read_bytes(back / "release.json"), read_bytes(site.dir() / "releases" / ids[0] / "release.json"));
  EXPECT_EQ(read_bytes(back / "manifest.json"), read_bytes(site.dir() / "releases" / ids[0] / "manifest.json"));
  const RunResult current = dat_shard({"verify", back.string(), "--trust", pub, "--quiet"});
  EXPECT_EQ(current.status, 0) << describe(current);
  EXPECT_NE(current.out.find("release " + ids[0] + " (current)"), std::string::npos) << current.out;
}

}  // namespace
}  // namespace cli_testing
