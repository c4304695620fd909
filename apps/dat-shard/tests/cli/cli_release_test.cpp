// Release records, diff and prune over a sequence of three sample-set
// releases, checked against what the tests read from the trees themselves:
// the manifests and catalogs each release folder holds, the shard files on
// disk, and the listing of the directory before and after a prune.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "manifest/catalog.h"
#include "manifest/manifest.h"

namespace cli_testing {
namespace {

using Json = nlohmann::ordered_json;

// The three inputs: the second grows the first (records added, others
// changed), the third has another seed (records removed and changed).
struct Input {
  const char* seed;
  const char* scale;
};
// Kept as C strings because each one goes straight into the `dat_synth` argument list as the value
// of `--seed` or `--scale`.
constexpr Input kInputs[3] = {{"1", "1"}, {"1", "2"}, {"2", "1"}};

// Builds the three sample sets once per process on first use, through the function-local static in
// `dir`. Every later test that shards input `i` reads the same generated directory under the one
// `TempDir` this object owns.
class Inputs {
 public:
  // `i` must be 0, 1 or 2, the indices of `kInputs`. The first call runs all three `dat_synth`
  // generations, and later calls only index the stored paths.
  static const fs::path& dir(int i) {
    static Inputs inputs;
    return inputs.dirs_[static_cast<size_t>(i)];
  }

 private:
  // A failed generation is recorded with `EXPECT`, not `ASSERT`, so the remaining inputs are still
  // produced. Its path is still pushed, so `dirs_[i]` stays aligned with `kInputs[i]`.
  Inputs() {
    for (int i = 0; i < 3; ++i) {
      // The path is pushed before the run so that `dirs_.back()` names this input's output
      // directory in the next line.
      dirs_.push_back(tmp_ / fmt::format("synth-{}", i));
      const RunResult r = dat_synth({"--out-dir", dirs_.back().string(), "--seed", kInputs[i].seed, "--scale", kInputs[i].scale});
      EXPECT_EQ(r.status, 0) << describe(r);
    }
  }
  TempDir tmp_;
  std::vector<fs::path> dirs_;
};

// Base `SOURCE_DATE_EPOCH` in seconds for every run here. The release sequence adds 86400 per
// step, so its three releases are generated one day apart.
constexpr int64_t kEpoch = 1797000000;

// Formats `seconds` as UTC ISO-8601 with a trailing Z. For example, 0 gives
// "1970-01-01T00:00:00Z", 20 characters, which fits in the 32-byte buffer with its terminator.
std::string iso(int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Shards input `i` into `dir` at time `epoch`; the run's extra arguments appended.
void shard(const fs::path& dir, int i, const std::string& layout, int64_t epoch, std::vector<std::string> extra = {}) {
  ::setenv("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str(), 1);
  // `--quiet` keeps the summary out of the output; only the exit status is checked here.
  std::vector<std::string> args = {"shard", "--out-dir", dir.string(), "--layout", layout, "--quiet"};
  const auto inputs = synth_inputs(Inputs::dir(i));
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), extra.begin(), extra.end());
  // `SOURCE_DATE_EPOCH` is already set, so this run stamps its release with `epoch` instead of the
  // clock.
  const RunResult r = dat_shard(args);
  ::unsetenv("SOURCE_DATE_EPOCH");
  // The variable is cleared before this check, so a failed run does not leak the time into later
  // runs. A fatal failure only returns from this helper, which is why callers wrap it in
  // `ASSERT_NO_FATAL_FAILURE`.
  ASSERT_EQ(r.status, 0) << describe(r);
}

// Replaces every '/' with '-', so the namespace "eor/portal" becomes "eor-portal". Catalog files
// and catalog-layout link directories are named this way.
std::string slug(std::string label) {
  for (char& c : label) c = c == '/' ? '-' : c;
  return label;
}

// One release as the test reads it from its folder.
struct Model {
  std::string id;
  std::string layout;
  // Both layouts fill this with a 32-hex-digit prefix, so releases of different layouts can be
  // compared key by key, as the `FlatCatalogFlat` case does in its diffs.
  std::map<std::string, std::string> digest;  // shard key -> first 32 hex digits of the body's SHA-256
  std::map<std::string, std::string> shard;   // shard key -> root-relative shard path
  std::set<std::string> namespaces;
  // Distinct shard paths, which are fewer than the keys whenever two records share one body.
  std::set<std::string> shard_files() const {
    std::set<std::string> out;
    for (const auto& [key, path] : shard) out.insert(path);
    return out;
  }
};

// Manifest version 1 is read as the flat layout, and any other version as the catalog layout. Flat
// takes each key's digest and url from the JSON. Catalog reads each listed namespace's binary
// catalog and derives the path from the digest, e.g. digest "ab12…" gives "shards/ab/ab12….bin". A
// catalog that fails to read is reported and its keys are left out of the model.
Model read_model(const fs::path& root, const std::string& id) {
  Model m;
  m.id = id;
  const fs::path folder = root / "releases" / id;
  const Json manifest = Json::parse(read_text(folder / "manifest.json"));
  if (manifest.at("version") == 1) {
    m.layout = "flat";
    for (const auto& [key, entry] : manifest.at("shards").items()) {
      const std::string sha = entry.at("sha256");
      m.digest[key] = sha.substr(0, 32);
      m.shard[key] = entry.at("url");
      // The namespace is everything before the last ':', so "eor/portal:0x0E000002" gives
      // "eor/portal".
      m.namespaces.insert(key.substr(0, key.rfind(':')));
    }
    return m;
  }
  m.layout = "catalog";
  for (const std::string ns : manifest.at("namespaces")) {
    m.namespaces.insert(ns);
    const auto bytes = read_bytes(folder / "manifest" / (slug(ns) + ".bin"));
    const auto catalog = manifest::NamespaceCatalog::read_from(bytes, ns);
    EXPECT_TRUE(catalog) << ns;
    if (!catalog) continue;
    for (const auto& e : catalog->entries()) {
      const std::string key = manifest::format_shard_key(ns, e.file_id);
      const std::string h = manifest::hex_lower(e.sha256_prefix);
      m.digest[key] = h;
      // The path is rebuilt from the digest rather than read, so a model built this way locates
      // the body's file even when it differs from a link's target.
      m.shard[key] = "shards/" + h.substr(0, 2) + "/" + h + ".bin";
    }
  }
  return m;
}

// Called only with shard paths, not links, so this is the body's byte count.
uint64_t size_on_disk(const fs::path& path) { return fs::file_size(path); }

// Every entry below `root` but directories: its root-relative path (lexical:
// a link is named by its own path, not its target's), "L" for a link.
std::map<std::string, char> listing(const fs::path& root) {
  std::map<std::string, char> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      out[it->path().lexically_relative(root).string()] = 'L';
    } else if (!it->is_directory()) {
      out[it->path().lexically_relative(root).string()] = 'F';
    }
  }
  return out;
}

// Joins the member names in document order, each followed by a space. Because `ordered_json` keeps
// insertion order, comparing this string checks both which members exist and their order.
std::string json_keys(const Json& doc) {
  std::string out;
  for (const auto& [key, value] : doc.items()) out += key + " ";
  return out;
}

// The record checks that hold right after the run that wrote release `id`.
void expect_release(const fs::path& root, const std::string& id, const std::string& layout, int64_t epoch,
                    const std::optional<std::string>& previous) {
  // The root `release.json` is the pointer to the newest release and must be byte-identical to
  // that release's own record.
  SCOPED_TRACE("release " + id);
  const fs::path folder = root / "releases" / id;
  const std::string record_text = read_text(folder / "release.json");
  EXPECT_EQ(read_text(root / "release.json"), record_text) << "the pointer is not a copy of the record";
  const Json record = Json::parse(record_text);
  EXPECT_EQ(json_keys(record),
            "id generated_at layout source manifest boot_pack catalogs record_count shard_count shard_bytes previous ");
  // Re-dumping with an indent of 2 must reproduce the file exactly, which pins both the
  // indentation and the absence of a trailing newline.
  EXPECT_EQ(record_text, record.dump(2)) << "not pretty-printed like the manifests";

  const auto manifest_bytes = read_bytes(folder / "manifest.json");
  EXPECT_EQ(manifest_bytes, read_bytes(root / "manifest.json"));
  // Strips '-' and ':' from the ISO time, so "1970-01-01T00:00:00Z" would become
  // "19700101T000000Z", the prefix of the release id.
  std::string compact = iso(epoch);
  std::erase_if(compact, [](char c) { return c == '-' || c == ':'; });
  // The id digests what the release serves: the manifest, and in the catalog
  // layout each catalog's namespace and digest (two releases whose catalogs
  // differ have different ids even within one second).
  auto served = manifest_bytes;
  // In the flat layout `catalogs` is empty, which is checked further down, so there `served` is
  // just the manifest bytes.
  for (const Json& c : record.at("catalogs")) {
    const std::string line = "\n" + c.at("namespace").get<std::string>() + " " + c.at("sha256").get<std::string>();
    served.insert(served.end(), line.begin(), line.end());
  }
  // The id is the compact time, a '-', then the first 12 hex digits of the SHA-256 of `served`.
  EXPECT_EQ(id, compact + "-" + manifest::sha256_hex(served).substr(0, 12));
  EXPECT_EQ(record.at("id"), id);
  EXPECT_EQ(record.at("generated_at"), iso(epoch));
  EXPECT_EQ(record.at("layout"), layout);
  EXPECT_EQ(record.at("source"), Json::parse(read_text(root / "manifest.json")).at("source"));
  // Only the first release in a directory has a null `previous`; every later one names the release
  // it followed.
  EXPECT_EQ(record.at("previous"), previous ? Json(*previous) : Json(nullptr));

  // Checks one file reference in the record: its url is the copy's root-relative path, its size
  // and SHA-256 are the copy's, and the copy equals the live file at the root.
  const auto expect_file = [&](const Json& ref, const fs::path& copy, const fs::path& live) {
    EXPECT_EQ(ref.at("url"), copy.lexically_relative(root).string());
    const auto bytes = read_bytes(copy);
    EXPECT_EQ(ref.at("size"), bytes.size());
    EXPECT_EQ(ref.at("sha256"), manifest::sha256_hex(bytes));
    EXPECT_EQ(bytes, read_bytes(live)) << copy;
  };
  expect_file(record.at("manifest"), folder / "manifest.json", root / "manifest.json");
  expect_file(record.at("boot_pack"), folder / "boot.qra", root / "boot.qra");

  const Model m = read_model(root, id);
  if (layout == "catalog") {
    // A fatal check, because the loop below advances `ns` in step with the catalogs. Equal counts
    // keep that iterator inside the set, and the catalogs must appear in the set's sorted
    // namespace order.
    ASSERT_EQ(record.at("catalogs").size(), m.namespaces.size());
    auto ns = m.namespaces.begin();
    for (const Json& c : record.at("catalogs")) {
      EXPECT_EQ(json_keys(c), "namespace url size sha256 record_count ");
      EXPECT_EQ(c.at("namespace"), *ns);
      const std::string file = "manifest/" + slug(*ns) + ".bin";
      expect_file(c, folder / file, root / file);
      // `rfind(prefix, 0) == 0` is a starts-with test. The count is the keys whose namespace is
      // exactly `ns`, because the prefix includes the colon.
      EXPECT_EQ(c.at("record_count"), std::count_if(m.digest.begin(), m.digest.end(), [&](const auto& kv) {
                  return kv.first.rfind(*ns + ":", 0) == 0;
                }));
      ++ns;
    }
  } else {
    EXPECT_EQ(record.at("catalogs"), Json::array());
  }
  // The sum runs over distinct shard files, so a body shared by two keys counts its bytes once.
  uint64_t bytes = 0;
  for (const std::string& path : m.shard_files()) bytes += size_on_disk(root / path);
  EXPECT_EQ(record.at("record_count"), m.digest.size());
  EXPECT_EQ(record.at("shard_count"), m.shard_files().size());
  EXPECT_EQ(record.at("shard_bytes"), bytes);
}

// Ids begin with the compact UTC time, so for releases made at distinct seconds the sorted order
// is generation order, and `back()` is the newest.
std::vector<std::string> release_ids(const fs::path& root) {
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(root / "releases")) ids.push_back(e.path().filename().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// What `dat-shard diff` must report, computed from the two models and the shard files.
void expect_diff(const fs::path& root, const std::string& old_operand, const Model& a, const std::string& new_operand,
                 const Model& b) {
  SCOPED_TRACE("diff " + old_operand + " " + new_operand);
  const RunResult r = dat_shard({"diff", old_operand, new_operand, "--json", "--keys"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(doc.at("old").at("id"), a.id);
  EXPECT_EQ(doc.at("new").at("id"), b.id);
  EXPECT_EQ(doc.at("new").at("layout"), b.layout);

  // Index 0 is added, 1 removed, 2 changed, 3 unchanged. Every key of either release increments
  // exactly one slot, so `counts` holds exactly the namespaces that have keys.
  std::map<std::string, std::array<uint64_t, 4>> counts;  // added removed changed unchanged
  std::vector<std::string> added, removed, changed;
  for (const auto& [key, digest] : a.digest) {
    // `a.digest` is a sorted map, so `removed` and `changed` come out in ascending key order,
    // which is the order the tool's lists must match.
    const std::string ns = key.substr(0, key.rfind(':'));
    const auto it = b.digest.find(key);
    if (it == b.digest.end()) {
      ++counts[ns][1];
      removed.push_back(key);
    } else if (it->second != digest) {
      ++counts[ns][2];
      changed.push_back(key);
    } else {
      ++counts[ns][3];
    }
  }
  for (const auto& [key, digest] : b.digest) {
    if (!a.digest.contains(key)) {
      ++counts[key.substr(0, key.rfind(':'))][0];
      added.push_back(key);
    }
  }
  // Equal sizes plus the per-namespace lookups below mean the tool reports no namespace beyond
  // those that have keys.
  ASSERT_EQ(doc.at("namespaces").size(), counts.size());
  for (const auto& [ns, c] : counts) {
    const Json& got = doc.at("namespaces").at(ns);
    EXPECT_EQ(got.at("added"), c[0]) << ns;
    EXPECT_EQ(got.at("removed"), c[1]) << ns;
    EXPECT_EQ(got.at("changed"), c[2]) << ns;
    EXPECT_EQ(got.at("unchanged"), c[3]) << ns;
  }
  // Each compared pair of inputs is expected to both add and change records, so these lists are
  // never checked vacuously. `removed` is not required to be non-empty.
  EXPECT_GT(added.size(), 0u);
  EXPECT_GT(changed.size(), 0u);
  EXPECT_EQ(doc.at("added").get<std::vector<std::string>>(), added);
  EXPECT_EQ(doc.at("removed").get<std::vector<std::string>>(), removed);
  EXPECT_EQ(doc.at("changed").get<std::vector<std::string>>(), changed);

  // The download: every distinct body NEW reaches that OLD does not, sized on disk.
  std::set<std::string> held;
  for (const auto& [key, digest] : a.digest) held.insert(digest);
  std::map<std::string, std::string> fetch;  // digest -> shard path
  for (const auto& [key, digest] : b.digest) {
    if (!held.contains(digest)) fetch.emplace(digest, b.shard.at(key));
  }
  uint64_t bytes = 0;
  for (const auto& [digest, path] : fetch) bytes += size_on_disk(root / path);
  EXPECT_EQ(doc.at("download").at("files"), fetch.size());
  EXPECT_EQ(doc.at("download").at("bytes"), bytes);

  const Json old_record = Json::parse(read_text(root / "releases" / a.id / "release.json"));
  const Json new_record = Json::parse(read_text(root / "releases" / b.id / "release.json"));
  // The boot pack counts as changed exactly when the two records' SHA-256 values differ.
  EXPECT_EQ(doc.at("boot_pack").at("changed"), old_record.at("boot_pack").at("sha256") != new_record.at("boot_pack").at("sha256"));
  EXPECT_EQ(doc.at("boot_pack").at("new_size"), new_record.at("boot_pack").at("size"));

  // The text form lists the same keys, merged in ascending order.
  const RunResult text = dat_shard({"diff", old_operand, new_operand, "--keys"});
  ASSERT_EQ(text.status, 0) << describe(text);
  std::vector<std::string> marked;
  for (const auto& k : added) marked.push_back("+ " + k);
  for (const auto& k : removed) marked.push_back("- " + k);
  for (const auto& k : changed) marked.push_back("~ " + k);
  // Sorting ignores the two-character marker, so "+ ", "- " and "~ " lines interleave by key. A
  // key falls in at most one list, so the order is fully determined.
  std::sort(marked.begin(), marked.end(), [](const std::string& x, const std::string& y) { return x.substr(2) < y.substr(2); });
  const auto out = lines(text.out);
  ASSERT_GE(out.size(), marked.size());
  EXPECT_EQ(std::vector<std::string>(out.end() - static_cast<ptrdiff_t>(marked.size()), out.end()), marked);
}

// `name` becomes the test-name suffix; `layouts[i]` is the layout used when sharding input `i`.
struct SequenceCase {
  const char* name;
  std::array<const char*, 3> layouts;
};

class ReleaseSequence : public testing::TestWithParam<SequenceCase> {};

// Shards the three inputs into one directory at one-day steps, checking each new record. It then
// checks three diffs, predicts exactly what `prune --keep 2` removes from the models and listing,
// and compares that with the dry run and with the real run.
TEST_P(ReleaseSequence, RecordsDiffAndPruneMatchTheTrees) {
  const SequenceCase& c = GetParam();
  TempDir tmp;
  const fs::path root = tmp / "dist";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(shard(root, i, c.layouts[static_cast<size_t>(i)], kEpoch + i * 86400));
    const std::vector<std::string> now = release_ids(root);
    // Each run must add exactly one release folder, the newest, which `now.back()` picks because
    // ids sort by time.
    ASSERT_EQ(now.size(), static_cast<size_t>(i + 1));
    ids.push_back(now.back());
    ASSERT_NO_FATAL_FAILURE(expect_release(root, ids.back(), c.layouts[static_cast<size_t>(i)], kEpoch + i * 86400,
                                           i == 0 ? std::nullopt : std::optional<std::string>(ids[static_cast<size_t>(i - 1)])));
  }
  const Model m1 = read_model(root, ids[0]);
  const Model m2 = read_model(root, ids[1]);
  const Model m3 = read_model(root, ids[2]);
  const auto release = [&](int i) { return (root / "releases" / ids[static_cast<size_t>(i)]).string(); };
  expect_diff(root, release(0), m1, release(1), m2);
  // Given the distribution root rather than a release folder, diff compares against the root's
  // current release, the third.
  expect_diff(root, release(1), m2, root.string(), m3);  // the folder itself: its current release
  expect_diff(root, release(0), m1, release(2), m3);

  // prune --keep 2: the first release goes, with the shards only it reached,
  // the links of records the current release lacks, and catalogs it does not list.
  std::set<std::string> expected = {"releases/" + ids[0] + "/"};
  // The releases kept are the second and third, so a shard goes only if neither of them reaches
  // it. The first release's folder is expected as one entry with a trailing slash.
  const std::set<std::string> s1 = m1.shard_files(), s2 = m2.shard_files(), s3 = m3.shard_files();
  for (const std::string& path : s1) {
    if (!s2.contains(path) && !s3.contains(path)) expected.insert(path);
  }
  const std::map<std::string, char> before = listing(root);
  std::set<std::string> current_links;
  if (m3.layout == "catalog") {
    for (const auto& [key, digest] : m3.digest) {
      const auto colon = key.rfind(':');
      current_links.insert("shards/" + slug(key.substr(0, colon)) + "/" + key.substr(colon + 1) + ".bin");
    }
  }
  // Links of the kept second release also go if the current release lacks them. A root catalog is
  // kept only when the current release is catalog-layout and lists its namespace; release-folder
  // paths start with "releases/" and never match.
  for (const auto& [path, kind] : before) {
    if (kind == 'L' && !current_links.contains(path)) expected.insert(path);
    if (path.rfind("manifest/", 0) == 0) {
      const std::string s = fs::path(path).stem().string();
      bool listed = false;
      for (const std::string& ns : m3.namespaces) listed |= m3.layout == "catalog" && slug(ns) == s;
      if (!listed) expected.insert(path);
    }
  }
  // At least one path besides the first release's folder must be expected to go, or the prune
  // check would prove little.
  EXPECT_GT(expected.size(), 1u);

  const RunResult dry = dat_shard({"prune", root.string(), "--keep", "2", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << describe(dry);
  std::vector<std::string> dry_lines = lines(dry.out);
  ASSERT_FALSE(dry_lines.empty());
  // The final line is the summary; every line before it is one path, which must be exactly the
  // predicted set.
  EXPECT_EQ(dry_lines.back().rfind("would remove 1 release, ", 0), 0u) << dry_lines.back();
  dry_lines.pop_back();
  EXPECT_EQ(std::set<std::string>(dry_lines.begin(), dry_lines.end()), expected);
  EXPECT_EQ(listing(root), before) << "--dry-run removed something";

  const RunResult real = dat_shard({"prune", root.string(), "--keep", "2", "--json"});
  ASSERT_EQ(real.status, 0) << describe(real);
  const Json result = Json::parse(real.out);
  // `kept` lists the newest release first.
  EXPECT_EQ(result.at("kept"), Json({ids[2], ids[1]}));
  EXPECT_EQ(result.at("removed_releases"), Json({ids[0]}));
  std::set<std::string> gone;
  uint64_t files = 0, links = 0;
  const std::map<std::string, char> after = listing(root);
  // Entries inside the pruned release folder collapse to that folder's prefix so `gone` can be
  // compared with the dry-run set. `files` and `links` still count each entry individually.
  for (const auto& [path, kind] : before) {
    if (after.contains(path)) continue;
    (kind == 'L' ? links : files) += 1;
    const std::string prefix = "releases/" + ids[0] + "/";
    gone.insert(path.rfind(prefix, 0) == 0 ? prefix : path);
  }
  EXPECT_EQ(gone, expected) << "the real run removed other paths than the dry run listed";
  EXPECT_EQ(result.at("files"), files);
  EXPECT_EQ(result.at("links"), links);

  // The current release and the kept older one still verify; the pruned one is gone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", root.string(), "--quiet"},
        std::vector<std::string>{"verify", root.string(), "--release", ids[2], "--quiet"},
        std::vector<std::string>{"verify", root.string(), "--release", ids[1], "--quiet"}}) {
    // `args.back()` is the release id or "--quiet", which names the failing case in the message.
    const RunResult v = dat_shard(args);
    EXPECT_EQ(v.status, 0) << args.back() << "\n" << describe(v);
  }
  const RunResult pruned = dat_shard({"verify", root.string(), "--release", ids[0]});
  EXPECT_EQ(pruned.status, 1) << describe(pruned);

  // Nothing left to prune at the same setting.
  const RunResult again = dat_shard({"prune", root.string(), "--keep", "2"});
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_EQ(again.out, "removed 0 releases, 0 files, 0 links, 0 bytes; kept 2 releases\n");
}

// `FlatCatalogFlat` diffs across layouts and prunes a directory whose current release is flat
// after a catalog one, so every link and root catalog is expected to go.
INSTANTIATE_TEST_SUITE_P(Layouts, ReleaseSequence,
                         testing::Values(SequenceCase{"Catalog", {"catalog", "catalog", "catalog"}},
                                         SequenceCase{"Flat", {"flat", "flat", "flat"}},
                                         SequenceCase{"FlatCatalogFlat", {"flat", "catalog", "flat"}}),
                         [](const testing::TestParamInfo<SequenceCase>& param) { return std::string(param.param.name); });

// Two runs on the same input at the same `SOURCE_DATE_EPOCH` must give identical trees, compared
// by file contents and link targets. Rerunning at the same time must add no release, and one
// second later must add one.
TEST(Releases, SourceDateEpochMakesRunsByteIdenticalAndAnUnchangedRerunAddsNoRelease) {
  TempDir tmp;
  for (const char* layout : {"catalog", "flat"}) {
    SCOPED_TRACE(layout);
    const fs::path a = tmp / (std::string("a-") + layout);
    const fs::path b = tmp / (std::string("b-") + layout);
    ASSERT_NO_FATAL_FAILURE(shard(a, 0, layout, kEpoch));
    ASSERT_NO_FATAL_FAILURE(shard(b, 0, layout, kEpoch));
    std::map<std::string, std::string> ta, tb;
    for (const auto& [root, tree] : {std::pair{a, &ta}, std::pair{b, &tb}}) {
      for (const auto& [path, kind] : listing(root)) {
        (*tree)[path] = kind == 'L' ? fs::read_symlink(root / path).string() : read_text(root / path);
      }
    }
    // Compared separately so a size mismatch shows up plainly before the map comparison.
    EXPECT_EQ(ta.size(), tb.size());
    EXPECT_TRUE(ta == tb) << "two runs at one SOURCE_DATE_EPOCH differ";
    if (std::string(layout) == "flat") continue;  // the reruns below go the same way in both layouts

    // Same input at the same time gives the same manifest, so no new release appears and the
    // pointer is unchanged.
    const std::string pointer = read_text(a / "release.json");
    ASSERT_NO_FATAL_FAILURE(shard(a, 0, layout, kEpoch));
    EXPECT_EQ(release_ids(a).size(), 1u);
    EXPECT_EQ(read_text(a / "release.json"), pointer);
    // Another time is another manifest, so another release after the first.
    ASSERT_NO_FATAL_FAILURE(shard(a, 0, layout, kEpoch + 1));
    // Sorted by time prefix, `ids[0]` is the release from `kEpoch`, which the new release must
    // name as `previous`.
    const auto ids = release_ids(a);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(Json::parse(read_text(a / "release.json")).at("previous"), ids[0]);
  }
  ::setenv("SOURCE_DATE_EPOCH", "yesterday", 1);
  // A non-numeric `SOURCE_DATE_EPOCH` must fail the run with status 1 and an error naming the
  // variable.
  const RunResult bad = dat_shard({"shard", "--input", "x.qra", "--out-dir", (tmp / "c").string()});
  ::unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(bad.status, 1) << describe(bad);
  EXPECT_NE(bad.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << describe(bad);
}


// The minisign tool, found on PATH.
std::string minisign_exe() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    // `find` returns npos after the last colon; clamping to `size()` makes the final segment end
    // at the string's end, and `from` then exceeds `size()`, ending the loop.
    const size_t colon = std::min(dirs.find(':', from), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(from, colon - from)) / "minisign";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = colon + 1;
  }
  // The failure is non-fatal and the bare name is returned, so the `run` calls still execute and
  // fail on their own.
  ADD_FAILURE() << "minisign is not installed (scripts/setup.sh installs it)";
  return "minisign";
}

// Creates a key pair and checks that keygen refuses an existing secret key without writing the
// other public key. It shards two signed releases and checks each record with minisign and with
// `verify --trust`, then alters files, swaps keys and signatures, and finally runs an unsigned
// shard.
TEST(Releases, SignedReleasesVerifyWithMinisignAndWithTrust) {
  TempDir tmp;
  const std::string key = (tmp / "k.key").string();
  const std::string pub = (tmp / "k.pub").string();
  const RunResult made = dat_shard({"keygen", "--secret-key", key, "--public-key", pub});
  ASSERT_EQ(made.status, 0) << describe(made);
  const RunResult again = dat_shard({"keygen", "--secret-key", key, "--public-key", (tmp / "other.pub").string()});
  EXPECT_EQ(again.status, 1) << describe(again);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << describe(again);
  EXPECT_FALSE(fs::exists(tmp / "other.pub"));

  const fs::path root = tmp / "dist";
  ASSERT_NO_FATAL_FAILURE(shard(root, 0, "catalog", kEpoch, {"--sign-key", key}));
  ASSERT_NO_FATAL_FAILURE(shard(root, 2, "catalog", kEpoch + 60, {"--sign-key", key}));
  const std::vector<std::string> ids = release_ids(root);
  ASSERT_EQ(ids.size(), 2u);
  const std::string ms = minisign_exe();
  for (const fs::path& record : {root / "release.json", root / "releases" / ids[0] / "release.json",
                                 root / "releases" / ids[1] / "release.json"}) {
    // minisign must accept every record with the public key, and its output must include the
    // trusted comment that begins with "id:".
    const RunResult r = run(ms, {"-V", "-H", "-p", pub, "-m", record.string()});
    EXPECT_EQ(r.status, 0) << record << "\n" << describe(r);
    EXPECT_NE(r.out.find("id:"), std::string::npos) << describe(r);
  }
  // With no arguments this verifies the current release against `pub`; `with` substitutes another
  // public key.
  const auto verify_trust = [&](std::vector<std::string> extra = {}, const std::string& with = "") {
    std::vector<std::string> args = {"verify", root.string(), "--trust", with.empty() ? pub : with};
    args.insert(args.end(), extra.begin(), extra.end());
    return dat_shard(args);
  };
  const RunResult ok = verify_trust();
  ASSERT_EQ(ok.status, 0) << describe(ok);
  EXPECT_NE(ok.out.find("release " + ids[1] + " (current), signed by key"), std::string::npos) << ok.out;
  EXPECT_EQ(verify_trust({"--release", ids[0]}).status, 0);

  // Each alteration is refused with a line naming the file concerned.
  const Json record = Json::parse(read_text(root / "release.json"));
  const std::string catalog_copy = record.at("catalogs").at(0).at("url");
  // A shard the current release reaches, through one of its links.
  const std::string shard_file =
      (fs::path("shards/eor-portal") / fs::read_symlink(root / "shards/eor-portal/0x0E000002.bin")).lexically_normal().string();
  const std::string root_sig = "release.json.minisig";
  const std::string folder_sig = "releases/" + ids[1] + "/release.json.minisig";
  struct Alteration {
    const char* what;
    std::vector<std::string> files;  // a byte of each flipped, and flipped back after
    std::string names;               // what the error line must name
  };
  // Breaking only the root record is reported against the root signature. Breaking both signatures
  // leaves no folder signature to fall back on, so the error names the root one.
  const std::vector<Alteration> alterations = {
      {"root record", {"release.json"}, root_sig},
      {"both signatures", {root_sig, folder_sig}, root_sig},
      {"catalog copy", {catalog_copy}, catalog_copy},
      {"a shard", {shard_file}, shard_file},
      {"boot pack", {"boot.qra"}, "boot.qra"},
  };
  for (const Alteration& a : alterations) {
    SCOPED_TRACE(a.what);
    // In a signature, a base64 digit of the global signature (the very last
    // bytes are padding); elsewhere the last byte.
    const auto flip_all = [&] {
      for (const std::string& f : a.files) flip_byte(root / f, f.ends_with(".minisig") ? -4 : -1);
    };
    flip_all();
    const RunResult r = verify_trust();
    // Flipping the same bytes again is expected to restore them; the check after the loop confirms
    // nothing stayed altered.
    flip_all();
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(a.names), std::string::npos) << describe(r);
  }
  ASSERT_EQ(verify_trust().status, 0) << "the alterations were not undone";

  // Another key vouches for nothing here.
  ASSERT_EQ(dat_shard({"keygen", "--secret-key", (tmp / "o.key").string(), "--public-key", (tmp / "o.pub").string()}).status, 0);
  // A valid signature by a different key must be refused as not made by the trusted key.
  const RunResult other = verify_trust({}, (tmp / "o.pub").string());
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("not by the trusted key"), std::string::npos) << describe(other);

  // A run killed between the pointer and its signature leaves the previous
  // signature beside the new pointer: the release folder's signature stands in.
  const std::string signature = read_text(root / root_sig);
  // The first release's folder signature does not sign the current pointer; the overwrite and
  // restore around the check simulate the interrupted run the comment above describes.
  fs::copy_file(root / "releases" / ids[0] / "release.json.minisig", root / root_sig, fs::copy_options::overwrite_existing);
  EXPECT_EQ(verify_trust().status, 0) << describe(verify_trust());
  write_text(root / root_sig, signature);

  // A signature the tool made with a key of its own making is as good.
  const std::string mkey = (tmp / "m.key").string();
  const std::string mpub = (tmp / "m.pub").string();
  // minisign makes its own key pair, and the record is signed with a trusted comment in the same
  // "id:… generated_at:…" form the tool writes.
  ASSERT_EQ(run(ms, {"-G", "-W", "-p", mpub, "-s", mkey}).status, 0);
  const std::string comment = "id:" + ids[1] + " generated_at:" + iso(kEpoch + 60);
  ASSERT_EQ(run(ms, {"-S", "-s", mkey, "-m", (root / "release.json").string(), "-t", comment}).status, 0);
  EXPECT_EQ(verify_trust({}, mpub).status, 0) << describe(verify_trust({}, mpub));

  // An unsigned run removes the root signature, which no longer matches; --trust then fails.
  ASSERT_NO_FATAL_FAILURE(shard(root, 0, "catalog", kEpoch + 120));
  EXPECT_FALSE(fs::exists(root / "release.json.minisig"));
  const RunResult unsigned_run = verify_trust();
  EXPECT_EQ(unsigned_run.status, 1);
  EXPECT_NE(unsigned_run.err.find("release.json.minisig: missing"), std::string::npos) << describe(unsigned_run);
  // Without `--trust` the unsigned directory still verifies.
  EXPECT_EQ(dat_shard({"verify", root.string(), "--quiet"}).status, 0);
}

// Locks the directory's lock file with `flock` from this process. A shard run and a prune must
// then both fail with status 1 and the in-use message, and leave the directory listing unchanged.
TEST(Releases, ShardAndPruneFailAtOnceWhileTheLockIsHeld) {
  TempDir tmp;
  const fs::path root = tmp / "dist";
  ASSERT_NO_FATAL_FAILURE(shard(root, 0, "catalog", kEpoch));
  const auto before = listing(root);
  // No `O_CREAT`: the lock file must already exist, created by the shard run above.
  const int fd = ::open((root / ".dat-shard.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::vector<std::string> run_args = {"shard", "--out-dir", root.string(), "--quiet"};
  const auto inputs = synth_inputs(Inputs::dir(2));
  run_args.insert(run_args.end(), inputs.begin(), inputs.end());
  // The shard run uses another input, so without the lock it would have added a release.
  for (const std::vector<std::string>& args : {run_args, std::vector<std::string>{"prune", root.string(), "--keep", "1"}}) {
    const RunResult r = dat_shard(args);
    EXPECT_EQ(r.status, 1) << args[0] << "\n" << describe(r);
    EXPECT_NE(r.err.find("in use by another dat-shard shard or prune"), std::string::npos) << describe(r);
  }
  ::close(fd);
  EXPECT_EQ(listing(root), before) << "a refused command changed the directory";
}

}  // namespace
}  // namespace cli_testing
