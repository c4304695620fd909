/*
 * Writes the flat shard layout. Each distinct body is written once into the shards folder, named
 * by its full SHA-256 hex, and every record maps to a manifest entry keyed by its formatted
 * namespace and id, holding url, hash and size. FlatLayout::write_shards keeps that map and the
 * distinct count. manifest_json then moves the map into a version 1 manifest, so it must come
 * after write_shards. describe reads the stats from that manifest, so it must come after
 * manifest_json. The free write_shards and shard_bundle run the same steps without a layout object
 * or through the shared pipeline.
 */
#include "dist/shard/layout_flat.h"

#include <string_view>
#include <unordered_set>

#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shard/bundle_hash.h"
#include "common/parallel.h"
#include "common/try.h"
#include "dist/shard/digest_set.h"
#include "dist/fs/distribution_dir.h"
#include "manifest/layout_paths.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

// `distinct`, when not null, receives the number of distinct bodies. The map holds one entry per
// record, and records with equal bodies share one url.
std::expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_flat_shards(const InputBundle& bundle,
                                                                                       DistributionDir& out,
                                                                                       const ProgressFn& progress,
                                                                                       uint64_t* distinct,
                                                                                       unsigned jobs) {
  const output_fs::Dir shards_dir = TRY(open_subdir(out.root, paths::kShardsDir, "create shards dir "));

  // Hash every body; then the first record of each distinct body writes its
  // file. Files go out in bundle order on one thread and spread over `jobs`
  // threads otherwise (one folder, so by record); a failure is the one of the
  // earliest such record either way.
  const std::vector<HashedRecord> records = hash_bundle(bundle.records, jobs);
  std::vector<size_t> firsts;    // the record index of each distinct body's first record
  std::vector<uint64_t> covers;  // the number of records with that body
  {
    // Maps a full digest to its index in firsts/covers. For example, digests A, B, A give firsts
    // {0, 1} and covers {2, 1}.
    std::unordered_map<std::array<uint8_t, 32>, size_t, DigestHash> slot;
    slot.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const auto [it, fresh] = slot.try_emplace(records[i].digest, firsts.size());
      if (fresh) {
        firsts.push_back(i);
        covers.push_back(0);
      }
      ++covers[it->second];
    }
  }

  SharedProgress shared(progress, kPhaseShards, records.size());
  // Each task writes one distinct body and advances progress by every record that body covers, so
  // the count reaches records.size().
  TRY_VOID(common::for_each_index<ToolError>(jobs, firsts.size(), [&](size_t k) -> std::expected<void, ToolError> {
    const HashedRecord& r = records[firsts[k]];
    if (auto placed = output_fs::put_shard(shards_dir, paths::flat_shard_name(manifest::hex_lower(r.digest)), *r.body);
        !placed) {
      return std::unexpected(fs_failure("write ", placed.error()));
    }
    shared.add(covers[k], r.body->size());
    return {};
  }));

  std::map<std::string, manifest::ShardEntry> shards;
  for (const HashedRecord& r : records) {
    std::string hex = manifest::hex_lower(r.digest);
    manifest::ShardEntry entry;
    entry.url = paths::flat_shard_path(hex);
    entry.sha256 = std::move(hex);
    entry.size = r.body->size();
    // insert_or_assign keeps the last record's entry if two keys format alike.
    shards.insert_or_assign(shards.end(), manifest::format_shard_key(r.key->first, r.key->second), std::move(entry));
  }
  if (distinct != nullptr) *distinct = firsts.size();
  return shards;
}

}  // namespace

std::expected<uint64_t, ToolError> FlatLayout::write_shards(const InputBundle& bundle, DistributionDir& out,
                                                            const ProgressFn& progress) {
  // shard_count_ is filled through the pointer before it is returned.
  shards_ = TRY(write_flat_shards(bundle, out, progress, &shard_count_, jobs()));
  return shard_count_;
}

std::expected<std::string, ToolError> FlatLayout::manifest_json(ManifestBase base) {
  manifest.version = 1;
  manifest.generated_at = std::move(base.generated_at);
  manifest.source = base.source;
  manifest.boot_pack = std::move(base.boot_pack);
  // shards_ is left moved-from, so this consumes what write_shards produced.
  manifest.shards = std::move(shards_);
  auto json = manifest::serialize_manifest(manifest);
  if (!json) return std::unexpected(ToolError::validation("serialize manifest: " + json.error().to_string()));
  return std::move(*json);
}

void FlatLayout::describe(PublishedRun& run) const {
  // Records are counted per entry, shards per distinct url, and bytes once per url. For example,
  // three records with two bodies of 10 and 20 bytes give 3, 2 and 30.
  run.stats.record_count = manifest.shards.size();
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, entry] : manifest.shards) {
    if (seen.insert(entry.url).second) run.stats.shard_bytes += entry.size;
  }
  run.stats.shard_count = seen.size();
}

std::expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_shards(const InputBundle& bundle,
                                                                                  const fs::path& out_dir,
                                                                                  const ProgressFn& progress,
                                                                                  unsigned jobs) {
  auto out = TRY(open_distribution(out_dir));
  return write_flat_shards(bundle, *out, progress, nullptr, jobs);
}

std::expected<manifest::Manifest, ToolError> shard_bundle(const DatShardOptions& options) {
  FlatLayout layout;
  // The pipeline's summary is dropped; only the manifest the layout built is returned.
  TRY_VOID(run_shard_pipeline(options, layout));
  return std::move(layout.manifest);
}

}  // namespace dist
