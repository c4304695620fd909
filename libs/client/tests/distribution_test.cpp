// The client against nginx serving distributions written by dat-shard:
// every record of the sample set, damaged files, a fallback mirror and the
// local cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "client/distribution.h"
#include "dat/archive.h"
#include "http_fixture.h"
#include "manifest/catalog.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"

namespace client_testing {
namespace {

// One record of the sample archive: its shard key, built from namespace and file id, and its body.
struct SourceRecord {
  std::string key;
  std::vector<uint8_t> body;
};

// EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning void.
std::vector<SourceRecord> source_records() {
  auto reader = dat::QraReader::open(sample_archive());
  EXPECT_TRUE(reader);
  std::vector<SourceRecord> records;
  auto index = reader->read_index();
  EXPECT_TRUE(index);
  // Records come out in index order; tests pick them by position, so that order must stay stable
  // between calls.
  for (const auto& entry : *index) {
    auto ns = entry.namespace_id();
    auto body = reader->read_entry_data(entry);
    EXPECT_TRUE(ns && body);
    records.push_back({manifest::format_shard_key(ns->as_str(), entry.file_id), std::move(*body)});
  }
  return records;
}

// The parameter is the layout name, "flat" or "catalog", passed to shard_distribution.
class LayoutTest : public testing::TestWithParam<std::string> {};

TEST_P(LayoutTest, EveryRecordOverHttpEqualsTheSource) {
  Published site("records-" + GetParam());
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), GetParam()));
  const auto records = source_records();
  ASSERT_GT(records.size(), 100u);

  auto dist = client::Distribution::open(site.url());
  ASSERT_TRUE(dist) << dist.error().to_string();
  EXPECT_EQ(dist->layout(), GetParam() == "flat" ? client::Layout::Flat : client::Layout::Catalog);

  std::vector<std::string> keys;
  for (const auto& r : records) keys.push_back(r.key);
  // get_many answers in key order, one result per key; no cache is configured, so nothing may come
  // from a cache.
  const auto results = dist->get_many(keys);
  ASSERT_EQ(results.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().to_string();
    EXPECT_EQ(results[i]->body, records[i].body) << records[i].key;
    EXPECT_FALSE(results[i]->from_cache);
  }

  // One at a time, and from the directory itself (path and file:// URL).
  auto one = dist->get(records[5].key);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->body, records[5].body);
  for (const std::string& source : {site.dir().string(), "file://" + site.dir().string()}) {
    auto local = client::Distribution::open(source);
    ASSERT_TRUE(local) << local.error().to_string();
    auto got = local->get(records.back().key);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->body, records.back().body);
  }

  // The boot pack: the very archive on disk, opened from memory.
  auto boot = dist->boot_pack();
  ASSERT_TRUE(boot) << boot.error().to_string();
  auto on_disk = dat::QraReader::open(site.dir() / "boot.qra");
  ASSERT_TRUE(on_disk);
  // Equal headers and an equal first entry show that the boot pack came back byte for byte.
  EXPECT_EQ(boot->header(), on_disk->header());
  EXPECT_GT(boot->header().entry_count, 0u);
  auto first = on_disk->read_entry_at(0);
  ASSERT_TRUE(first);
  auto from_http = boot->read_entry_data(*first);
  auto from_disk = on_disk->read_entry_data(*first);
  ASSERT_TRUE(from_http && from_disk);
  EXPECT_EQ(*from_http, *from_disk);

  // Any spelling parse_shard_key accepts finds the record it names.
  const auto named = manifest::parse_shard_key(records[5].key);
  ASSERT_TRUE(named);
  // For file id 0x1a these spellings are "ns:0x1a", "ns:0X+000000001a" and "ns:0x000000001A":
  // unpadded lower case, a signed 8-digit form and 10 upper-case digits.
  for (const std::string& spelling :
       {fmt::format("{}:0x{:x}", named->ns, named->file_id), fmt::format("{}:0X+00{:08x}", named->ns, named->file_id),
        fmt::format("{}:0x{:010X}", named->ns, named->file_id)}) {
    auto found = dist->get(spelling);
    ASSERT_TRUE(found) << spelling << ": " << found.error().to_string();
    EXPECT_EQ(found->body, records[5].body) << spelling;
  }

  // Keys the distribution does not hold.
  for (const std::string key : {"eor/portal:0x7FFFFFFF", "no/such:0x00000001", "not a key"}) {
    auto missing = dist->get(key);
    ASSERT_FALSE(missing) << key;
    EXPECT_EQ(missing.error().kind(), client::ClientError::Kind::NotInDistribution) << missing.error().to_string();
    EXPECT_TRUE(missing.error().to_string().starts_with(key + ": ")) << missing.error().to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, testing::Values("flat", "catalog"));

// A flat manifest that spells its keys in lower case still serves them by
// their canonical keys.
TEST(FlatManifest, KeysSpelledOtherwiseOnDiskAreFound) {
  Published site("records-lowercase");
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), "flat"));
  const auto records = source_records();
  const fs::path path = site.dir() / manifest::paths::kManifestFile;
  std::string text = read_text(path);
  size_t lowered = 0;
  // Lowers only hex letters in the 8 characters after each ":0x", leaving the rest of the manifest
  // as written.
  for (size_t at = text.find(":0x"); at != std::string::npos; at = text.find(":0x", at + 1)) {
    for (size_t i = at + 3; i < at + 11 && i < text.size(); ++i) {
      const char c = text[i];
      if (c >= 'A' && c <= 'F') {
        text[i] = static_cast<char>(c - 'A' + 'a');
        ++lowered;
      }
    }
  }
  // Without any letter lowered, the test would prove nothing.
  ASSERT_GT(lowered, 0u);
  write_text(path, text);

  auto dist = client::Distribution::open(site.dir().string());
  ASSERT_TRUE(dist) << dist.error().to_string();
  // First, middle and last records cover both ends of the manifest.
  for (const size_t i : {size_t{0}, records.size() / 2, records.size() - 1}) {
    auto got = dist->get(records[i].key);
    ASSERT_TRUE(got) << records[i].key << ": " << got.error().to_string();
    EXPECT_EQ(got->body, records[i].body) << records[i].key;
  }
}

// The relative path of `key`'s shard, read from the distribution on disk.
std::string shard_of(const fs::path& dir, const std::string& key) {
  auto dist = client::Distribution::open(dir.string());
  EXPECT_TRUE(dist);
  // A flat manifest maps a key straight to its shard URL; a catalog layout needs the namespace's
  // catalog entry, found by file id, and its digest prefix.
  if (dist->layout() == client::Layout::Flat) return dist->flat_manifest()->shards.at(key).url;
  const auto parsed = manifest::parse_shard_key(key);
  auto catalog = dist->catalog(parsed->ns);
  EXPECT_TRUE(catalog);
  for (const auto& e : (*catalog)->entries()) {
    if (e.file_id == parsed->file_id) return *dist->shard_path(e.sha256_prefix);
  }
  ADD_FAILURE() << key << " not found";
  return {};
}

TEST_P(LayoutTest, DamagedFilesOnTheServerAreNamed) {
  Published site("damaged-" + GetParam());
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), GetParam()));
  const auto records = source_records();
  const std::string key = records[3].key;
  const std::string gone_key = records[4].key;
  const std::string shard = shard_of(site.dir(), key);
  const std::string gone = shard_of(site.dir(), gone_key);
  // The two keys must sit in different shards, or removing one would hide the damage to the other.
  ASSERT_NE(shard, gone);

  auto bytes = read_bytes(site.dir() / shard);
  const std::string expected_digest = manifest::sha256_hex(bytes);
  // One flipped byte in the middle changes the digest but keeps the size.
  bytes[bytes.size() / 2] ^= 0xFF;
  const std::string damaged_digest = manifest::sha256_hex(bytes);
  write_bytes(site.dir() / shard, bytes);
  fs::remove(site.dir() / gone);

  auto dist = client::Distribution::open(site.url());
  ASSERT_TRUE(dist) << dist.error().to_string();
  // The error shows as many digest digits as the layout pins: 64 for flat, 32 for catalog.
  const size_t digits = GetParam() == "flat" ? 64 : 32;
  const std::vector<std::string> keys = {key, gone_key, records[0].key};
  const auto results = dist->get_many(keys);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().kind(), client::ClientError::Kind::DigestMismatch);
  EXPECT_EQ(results[0].error().to_string(),
            key + ": " + site.url() + shard + ": sha256 mismatch (expected " + expected_digest.substr(0, digits) +
                ", got " + damaged_digest.substr(0, digits) + ")");
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().to_string(), gone_key + ": " + site.url() + gone + ": HTTP 404");
  // The other failures in the batch do not stop an undamaged key.
  EXPECT_TRUE(results[2]) << results[2].error().to_string();

  // A damaged boot pack and (catalog layout) a damaged catalog.
  auto boot = read_bytes(site.dir() / "boot.qra");
  boot[0] ^= 0xFF;
  write_bytes(site.dir() / "boot.qra", boot);
  // The distribution opened before the damage still checks the boot pack against its digest when
  // it is fetched.
  auto pack = dist->boot_pack();
  ASSERT_FALSE(pack);
  EXPECT_TRUE(pack.error().to_string().starts_with(site.url() + "boot.qra: sha256 mismatch (expected "))
      << pack.error().to_string();
  if (GetParam() == "catalog") {
    const auto ns = manifest::parse_shard_key(records[0].key)->ns;
    const std::string catalog = manifest::paths::catalog_path(manifest::namespace_slug(ns));
    auto cat = read_bytes(site.dir() / catalog);
    // The catalog's own crc32 check rejects it, so the error is a decode failure rather than a
    // digest mismatch.
    cat[20] ^= 0x01;
    write_bytes(site.dir() / catalog, cat);
    // The catalog is read by a newly opened distribution, after the damage.
    auto fresh = client::Distribution::open(site.url());
    ASSERT_TRUE(fresh);
    auto got = fresh->get(records[0].key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), client::ClientError::Kind::Catalog);
    EXPECT_TRUE(got.error().to_string().starts_with(records[0].key + ": " + site.url() + catalog +
                                                    ": does not decode: crc32 mismatch"))
        << got.error().to_string();
  }
}

TEST_P(LayoutTest, FallbackMirrorServesWhatTheFirstServerLacks) {
  Published primary("primary-" + GetParam());
  Published mirror("mirror-" + GetParam());
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), primary.dir(), GetParam()));
  // The mirror starts as a full copy, symlinks kept as links.
  fs::copy(primary.dir(), mirror.dir(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto records = source_records();
  const std::string key = records[7].key;
  const std::string shard = shard_of(primary.dir(), key);
  fs::remove(primary.dir() / shard);

  client::Options options;
  options.mirrors = {mirror.url()};
  auto dist = client::Distribution::open(primary.url(), options);
  ASSERT_TRUE(dist) << dist.error().to_string();
  auto got = dist->get(key);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->body, records[7].body);
  // The URL shows the mirror served the key the primary lacked.
  EXPECT_EQ(got->url, mirror.url() + shard);
  auto other = dist->get(records[8].key);
  ASSERT_TRUE(other);
  // Keys the primary still has are served by it: the mirror is tried only after a failure.
  EXPECT_TRUE(other->url.starts_with(primary.url()));

  // Gone from both: the error names both places.
  fs::remove(mirror.dir() / shard);
  auto none = dist->get(key);
  ASSERT_FALSE(none);
  // Failures from each root are joined with "; " in the order the roots were tried.
  EXPECT_EQ(none.error().to_string(),
            key + ": " + primary.url() + shard + ": HTTP 404; " + mirror.url() + shard + ": HTTP 404");
}

TEST_P(LayoutTest, CacheHitMakesNoRequest) {
  Published site("cache-" + GetParam());
  ASSERT_NO_FATAL_FAILURE(shard_distribution(sample_archive(), site.dir(), GetParam()));
  const auto records = source_records();
  const std::string key = records[11].key;
  const std::string shard = shard_of(site.dir(), key);
  // The trailing space ends the path, so only requests for exactly this shard are counted.
  const std::string request = site.request_prefix() + shard + " ";
  // The cache sits beside the site directory, not inside it, so the server never serves it.
  const fs::path cache = site.dir().string() + "-cache";

  client::Options options;
  options.cache_dir = cache;
  for (int round = 0; round < 2; ++round) {
    auto dist = client::Distribution::open(site.url(), options);
    ASSERT_TRUE(dist);
    auto got = dist->get(key);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->body, records[11].body);
    // Round 0 fetches and fills the cache; round 1 reads from it, so the request count stays at 1.
    EXPECT_EQ(got->from_cache, round == 1);
    EXPECT_EQ(count_requests(request), 1u) << "round " << round;
  }

  // A damaged cache entry is not believed: fetched again, and repaired.
  size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    if (!entry.is_regular_file()) continue;
    ++entries;
    auto bytes = read_bytes(entry.path());
    bytes[0] ^= 0xFF;
    write_bytes(entry.path(), bytes);
  }
  // A single get leaves exactly one cached file, the one just damaged.
  EXPECT_EQ(entries, 1u);
  auto dist = client::Distribution::open(site.url(), options);
  ASSERT_TRUE(dist);
  auto got = dist->get(key);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->from_cache);
  EXPECT_EQ(got->body, records[11].body);
  // The damaged entry costs a second request, and the body is still correct.
  EXPECT_EQ(count_requests(request), 2u);
  fs::remove_all(cache);
}

}  // namespace
}  // namespace client_testing
