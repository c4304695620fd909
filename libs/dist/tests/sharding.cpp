// End-to-end checks of both output layouts over the seven-record fixture
// archive: every test builds the fixture in its own temporary directory,
// shards it into "dist" and inspects what was written.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file.h"
#include "common/io.h"
#include "dat/archive.h"
#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"
#include "manifest/catalog.h"
#include "manifest/manifest.h"
#include "manifest/v2.h"
#include "dist_testing.h"

namespace {

namespace fs = std::filesystem;
using dist_testing::build_fixture_qra;
using dist_testing::TempDir;

// The fixture's record ids.
using namespace dat_testing::fixture;

// Builds a portal record's key; the manifest's shard map and the boot pack's cover list both use
// this form, so tests compare against it directly.
std::string portal_key(uint32_t id) { return manifest::format_shard_key("eor/portal", id); }
std::string cell_key(uint32_t id) { return manifest::format_shard_key("eor/cell", id); }

// Owns the TempDir alongside the manifest so the files under fx->dir.path() stay reachable for the
// whole test.
struct FlatFixture {
  TempDir dir;
  manifest::Manifest manifest;
};

// Fills `out` instead of returning a value because ASSERT_* macros only work in void functions;
// callers wrap it in ASSERT_NO_FATAL_FAILURE so a failure here ends the test before `out` is read.
void shard_fixture(std::optional<FlatFixture>& out) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value()) << "tempdir: " << dir.error().debug_string();
  const fs::path fixture = dir->path() / "fixture.qra";
  // A fatal failure inside the builder ends this helper before anything is sharded.
  ASSERT_NO_FATAL_FAILURE(build_fixture_qra(fixture));

  dist::DatShardOptions options;
  options.out_dir = dir->path() / "dist";
  options.input = fixture;
  // The spawn landblock decides what the boot pack covers; the boot-pack test expects its terrain,
  // its info and the neighbour's terrain, but not the far terrain.
  options.spawn_landblock = kSpawnLandblock;
  // Version 1 with shard_bundle gives the flat layout; the catalog fixture below uses version 2
  // with shard_bundle_v2.
  options.manifest_version = 1;
  auto result = dist::shard_bundle(options);
  ASSERT_TRUE(result.has_value()) << "shard_bundle: " << result.error().debug_string();
  // The TempDir is moved into the fixture, so the directory stays owned by the fixture.
  out.emplace(FlatFixture{std::move(*dir), std::move(*result)});
}

// Keeps the output directory so tests need not rebuild dir/"dist"; the summary carries the
// manifest plus the record and shard counts checked at the end.
struct V2Fixture {
  fs::path out_dir;
  TempDir dir;
  dist::ShardSummaryV2 summary;
};

void v2_shard_fixture(std::optional<V2Fixture>& out) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value()) << "tempdir: " << dir.error().debug_string();
  const fs::path fixture = dir->path() / "fixture.qra";
  ASSERT_NO_FATAL_FAILURE(build_fixture_qra(fixture));

  const fs::path out_dir = dir->path() / "dist";
  dist::DatShardOptions options;
  options.out_dir = out_dir;
  options.input = fixture;
  options.spawn_landblock = kSpawnLandblock;
  options.manifest_version = 2;
  auto result = dist::shard_bundle_v2(options);
  ASSERT_TRUE(result.has_value()) << "shard_bundle_v2: " << result.error().debug_string();
  // Stored only when sharding succeeded; an empty `out` never reaches the test body.
  out.emplace(V2Fixture{out_dir, std::move(*dir), std::move(*result)});
}

// Catalogs live at <out>/manifest/<slug>.bin; the same slug names each namespace's directory under
// shards/.
fs::path catalog_path(const fs::path& out_dir, const std::string& ns) {
  return out_dir / "manifest" / (manifest::namespace_slug(ns) + ".bin");
}

// Reads and decodes the catalog of `ns`; fatal failure with the test's messages.
void load_catalog(const fs::path& out_dir, const std::string& ns, std::optional<manifest::NamespaceCatalog>& out) {
  auto bytes = common::read_file(catalog_path(out_dir, ns));
  ASSERT_TRUE(bytes.has_value()) << "read catalog: " << bytes.error().to_string();
  // The namespace is passed in with the bytes; the round-trip test checks that ns() comes back
  // equal to it.
  auto catalog = manifest::NamespaceCatalog::read_from(*bytes, ns);
  ASSERT_TRUE(catalog.has_value()) << "parse catalog: " << catalog.error().debug_string();
  out.emplace(std::move(*catalog));
}

// ---- flat layout ----

TEST(sharding, manifest_lists_every_record_in_source) {
  // The helper fills this only when every step succeeded, so the -> uses below follow a passed
  // assertion.
  std::optional<FlatFixture> fx;
  ASSERT_NO_FATAL_FAILURE(shard_fixture(fx));

  // Seven keys, one per fixture record: the two model records with identical bytes still get
  // separate keys.
  const std::set<std::string> expected = {portal_key(kCharGen),       portal_key(kModelA),
                                          portal_key(kModelACopy),    cell_key(kSpawnTerrain),
                                          cell_key(kSpawnInfo),       cell_key(kNeighbourTerrain),
                                          cell_key(kFarTerrain)};
  std::set<std::string> actual;
  // Only the keys are compared here; what each entry holds is checked in the duplicate test.
  for (const auto& [key, entry] : fx->manifest.shards) actual.insert(key);
  EXPECT_EQ(actual, expected) << "shard set must mirror source QRA records";
}

TEST(sharding, boot_pack_covers_spawn_landblock_and_essentials) {
  std::optional<FlatFixture> fx;
  ASSERT_NO_FATAL_FAILURE(shard_fixture(fx));

  const auto& covers = fx->manifest.boot_pack.covers;
  // A set is used for lookups, so a key repeated in covers would go unnoticed.
  const std::set<std::string> set(covers.begin(), covers.end());
  ASSERT_TRUE(set.contains(portal_key(kCharGen))) << "boot pack must include CharGen catalog table";
  ASSERT_TRUE(set.contains(cell_key(kSpawnTerrain))) << "boot pack must include spawn landblock terrain";
  ASSERT_TRUE(set.contains(cell_key(kSpawnInfo))) << "boot pack must include spawn LandblockInfo";
  ASSERT_TRUE(set.contains(cell_key(kNeighbourTerrain))) << "boot pack must include adjacent landblock terrain";
  ASSERT_FALSE(set.contains(cell_key(kFarTerrain))) << "boot pack must NOT include far-away landblock";
  ASSERT_FALSE(set.contains(portal_key(kModelA)))
      << "boot pack must NOT include arbitrary models in the obj-3 minimum-viable policy";
}

TEST(sharding, duplicate_records_collapse_to_one_shard_url) {
  std::optional<FlatFixture> fx;
  ASSERT_NO_FATAL_FAILURE(shard_fixture(fx));
  const auto& shards = fx->manifest.shards;

  const auto a = shards.find(portal_key(kModelA));
  ASSERT_NE(a, shards.end()) << "0x01000827 in manifest";
  const auto b = shards.find(portal_key(kModelACopy));
  ASSERT_NE(b, shards.end()) << "0x01000828 in manifest";
  // ModelA and ModelACopy carry the same bytes, so both must hash alike and point at one stored
  // shard.
  ASSERT_EQ(a->second.sha256, b->second.sha256) << "duplicate-byte records must share a sha256";
  ASSERT_EQ(a->second.url, b->second.url) << "duplicate-byte records must share a shard URL";

  std::set<std::string> urls;
  std::set<std::string> hashes;
  for (const auto& [key, entry] : shards) {
    urls.insert(entry.url);
    hashes.insert(entry.sha256);
  }
  ASSERT_EQ(urls.size(), hashes.size()) << "URL set and hash set must be one-to-one";
  // Six: the seven records less the one duplicate pair.
  ASSERT_EQ(urls.size(), 6u);
}

TEST(sharding, boot_qra_round_trips_via_qrareader) {
  std::optional<FlatFixture> fx;
  ASSERT_NO_FATAL_FAILURE(shard_fixture(fx));

  // The flat layout writes boot.qra directly under dist.
  auto reader = dat::QraReader::open(fx->dir.path() / "dist" / "boot.qra");
  ASSERT_TRUE(reader.has_value()) << "open boot.qra: " << reader.error().debug_string();
  for (const std::string& cover : fx->manifest.boot_pack.covers) {
    auto key = manifest::parse_shard_key(cover);
    ASSERT_TRUE(key.has_value()) << "parse cover key: " << key.error().debug_string();
    // Each cover key is split back into namespace and id to look the record up in boot.qra, so
    // every covered record must be present and non-empty.
    auto body = reader->get_file_in_namespace(key->ns, key->file_id);
    ASSERT_TRUE(body.has_value()) << "boot.qra missing " << cover << ": " << body.error().to_string();
    ASSERT_FALSE(body->empty()) << "boot.qra record " << cover << " has zero bytes";
  }
}

// ---- catalog layout ----

TEST(sharding, v2_top_level_manifest_under_5kb) {
  std::optional<V2Fixture> fx;
  ASSERT_NO_FATAL_FAILURE(v2_shard_fixture(fx));

  auto bytes = common::read_file(fx->out_dir / "manifest.json");
  ASSERT_TRUE(bytes.has_value()) << "read v2 manifest: " << bytes.error().to_string();
  ASSERT_LT(bytes->size(), 5120u) << "top-level v2 manifest must be <5 KB; got " << bytes->size() << " bytes";
  // The bytes are viewed as characters in place for the JSON parser.
  auto parsed = manifest::parse_manifest_v2(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  ASSERT_TRUE(parsed.has_value()) << "parse v2 manifest.json: " << parsed.error().debug_string();
  EXPECT_EQ(parsed->version, 2u);
  EXPECT_EQ(parsed->catalog_version, 1u);
  EXPECT_TRUE(parsed->catalog_url_template.has_value()) << "default emission carries a catalog template";
}

TEST(sharding, v2_per_namespace_catalogs_exist_for_every_namespace) {
  std::optional<V2Fixture> fx;
  ASSERT_NO_FATAL_FAILURE(v2_shard_fixture(fx));
  const auto& namespaces = fx->summary.manifest.namespaces;

  const std::set<std::string> listed(namespaces.begin(), namespaces.end());
  // The fixture has exactly these two namespaces.
  const std::set<std::string> expected = {"eor/portal", "eor/cell"};
  ASSERT_EQ(listed, expected) << "manifest must list every fixture namespace";
  for (const std::string& ns : namespaces) {
    const fs::path path = catalog_path(fx->out_dir, ns);
    struct stat st {};
    // stat proves the file exists before its size is read; the size check then rejects a catalog
    // with hardly any content.
    ASSERT_EQ(::stat(path.c_str(), &st), 0)
        << "catalog " << common::debug_quoted(path.string()) << " missing for namespace " << ns;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    ASSERT_FALSE(ec) << "stat catalog: " << ec.message();
    ASSERT_GE(size, 42u) << "catalog " << ns << " has trivial size " << size;
  }
}

TEST(sharding, v2_catalogs_round_trip_via_read_from) {
  std::optional<V2Fixture> fx;
  ASSERT_NO_FATAL_FAILURE(v2_shard_fixture(fx));

  for (const std::string& ns : fx->summary.manifest.namespaces) {
    auto bytes = common::read_file(catalog_path(fx->out_dir, ns));
    ASSERT_TRUE(bytes.has_value()) << "read catalog: " << bytes.error().to_string();
    auto catalog = manifest::NamespaceCatalog::read_from(*bytes, std::string(ns));
    ASSERT_TRUE(catalog.has_value()) << "read " << ns << " catalog: " << catalog.error().to_string();
    EXPECT_EQ(catalog->ns(), ns);
    const auto& entries = catalog->entries();
    ASSERT_FALSE(entries.empty()) << "catalog " << ns << " has no entries";
    // Adjacent pairs must not decrease; equal ids pass ASSERT_GE.
    for (size_t i = 1; i < entries.size(); ++i) {
      ASSERT_GE(entries[i].file_id, entries[i - 1].file_id)
          << "catalog " << ns << " not sorted: " << entries[i - 1].file_id << " > " << entries[i].file_id;
    }
  }
}

TEST(sharding, v2_convention_symlinks_point_at_sha256_keyed_shards) {
  std::optional<V2Fixture> fx;
  ASSERT_NO_FATAL_FAILURE(v2_shard_fixture(fx));

  for (const std::string& ns : fx->summary.manifest.namespaces) {
    std::optional<manifest::NamespaceCatalog> catalog;
    ASSERT_NO_FATAL_FAILURE(load_catalog(fx->out_dir, ns, catalog));
    for (const manifest::CatalogEntry& entry : catalog->entries()) {
      // The convention path is shards/<slug>/ plus the id as eight uppercase hex digits, e.g. id
      // 0x01000827 gives "0x01000827.bin".
      const fs::path link = fx->out_dir / "shards" / manifest::namespace_slug(ns) /
                            fmt::format("0x{:08X}.bin", entry.file_id);
      const std::string link_text = common::debug_quoted(link.string());
      struct stat st {};
      // stat follows the link, so a dangling link fails here as well as a missing one.
      ASSERT_EQ(::stat(link.c_str(), &st), 0) << "convention symlink missing: " << link_text;
      auto content = common::read_file(link);
      ASSERT_TRUE(content.has_value()) << "read " << link_text << ": " << content.error().to_string();
      // The first 32 hex characters of the content's SHA-256 must equal the catalog's prefix in
      // lowercase hex.
      const std::string h = manifest::sha256_hex(*content).substr(0, 32);
      ASSERT_EQ(h, manifest::hex_lower(entry.sha256_prefix))
          << "convention symlink for " << ns << fmt::format(":0x{:08X}", entry.file_id) << " pointed at wrong content";
      // The canonical shard sits under a directory named by the first two hex characters, e.g. h
      // "ab12..." gives shards/ab/ab12....bin.
      const fs::path canonical = fx->out_dir / "shards" / h.substr(0, 2) / (h + ".bin");
      ASSERT_EQ(::stat(canonical.c_str(), &st), 0)
          << "canonical shard missing: " << common::debug_quoted(canonical.string());
    }
  }
}

TEST(sharding, v2_every_source_record_reachable_via_manifest) {
  std::optional<V2Fixture> fx;
  ASSERT_NO_FATAL_FAILURE(v2_shard_fixture(fx));

  using Key = std::pair<std::string, uint32_t>;
  const std::set<Key> expected = {{"eor/portal", kCharGen},     {"eor/portal", kModelA},
                                  {"eor/portal", kModelACopy},  {"eor/cell", kSpawnTerrain},
                                  {"eor/cell", kSpawnInfo},     {"eor/cell", kNeighbourTerrain},
                                  {"eor/cell", kFarTerrain}};
  // Records found through boot.qra and through the catalogs go into one set, so a record reachable
  // both ways counts once.
  std::set<Key> reached;
  {
    auto reader = dat::QraReader::open(fx->out_dir / "boot.qra");
    ASSERT_TRUE(reader.has_value()) << "open boot.qra: " << reader.error().debug_string();
    // Walks boot.qra by index over every entry its header counts.
    for (uint32_t i = 0; i < reader->header().entry_count; ++i) {
      auto entry = reader->read_entry_at(i);
      ASSERT_TRUE(entry.has_value()) << "QRA entry: " << entry.error().debug_string();
      auto ns = entry->namespace_id();
      ASSERT_TRUE(ns.has_value()) << "decode namespace: " << ns.error().debug_string();
      reached.emplace(std::string(ns->as_str()), entry->file_id);
    }
  }
  for (const std::string& ns : fx->summary.manifest.namespaces) {
    std::optional<manifest::NamespaceCatalog> catalog;
    ASSERT_NO_FATAL_FAILURE(load_catalog(fx->out_dir, ns, catalog));
    for (const manifest::CatalogEntry& entry : catalog->entries()) reached.emplace(ns, entry.file_id);
  }
  // Exact equality: no record may be missing and none may appear beyond the fixture's seven.
  ASSERT_EQ(reached, expected) << "v2 manifest path must reach every source record";
  EXPECT_EQ(fx->summary.record_count, expected.size());
  // Six stored shards, as in the flat layout: the duplicate pair shares one.
  EXPECT_EQ(fx->summary.shard_count, 6u);
}

}  // namespace
