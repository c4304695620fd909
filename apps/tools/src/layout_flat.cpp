/*
 * Writes the flat layout: each distinct body is stored once under a name built from its full
 * SHA-256, and the manifest maps each record's shard key to that file's path, digest and size.
 * FlatLayout::write_shards keeps the map in shards_, and manifest_json moves it into the version 1
 * manifest, so manifest_json must come after write_shards.
 */
#include "layout_flat.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/try.h"
#include "digest_set.h"
#include "distribution_dir.h"
#include "manifest/layout_paths.h"

namespace tools {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

// Deduplicates on the full 32-byte digest, so records with identical bodies get separate manifest
// entries that point at one file. When distinct is not null, it receives the number of files
// written. Progress bytes count only the bodies written.
std::expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_flat_shards(const InputBundle& bundle,
                                                                                       DistributionDir& out,
                                                                                       const ProgressFn& progress,
                                                                                       uint64_t* distinct) {
  const output_fs::Dir shards_dir = TRY(open_subdir(out.root, paths::kShardsDir, "create shards dir "));

  DigestSet<32> written;
  written.reserve(bundle.records.size());
  std::map<std::string, manifest::ShardEntry> shards;
  const uint64_t total = bundle.records.size();
  uint64_t done = 0;
  uint64_t bytes = 0;
  for (const auto& [key, body] : bundle.records) {
    const std::array<uint8_t, 32> digest = manifest::sha256_digest(body);
    std::string hex = manifest::hex_lower(digest);
    if (written.insert(digest).second) {
      if (auto placed = output_fs::put_shard(shards_dir, paths::flat_shard_name(hex), body); !placed) {
        return std::unexpected(fs_failure("write ", placed.error()));
      }
      bytes += body.size();
    }
    manifest::ShardEntry entry;
    entry.url = paths::flat_shard_path(hex);
    entry.sha256 = std::move(hex);
    entry.size = body.size();
    // The end() hint makes insertion cheap when keys arrive in ascending order; a repeated key
    // replaces the earlier entry instead of failing.
    shards.insert_or_assign(shards.end(), manifest::format_shard_key(key.first, key.second), std::move(entry));
    report(progress, kPhaseShards, ++done, total, bytes);
  }
  if (distinct != nullptr) *distinct = written.size();
  return shards;
}

}  // namespace

std::expected<uint64_t, ToolError> FlatLayout::write_shards(const InputBundle& bundle, DistributionDir& out,
                                                            const ProgressFn& progress) {
  shards_ = TRY(write_flat_shards(bundle, out, progress, &shard_count_));
  return shard_count_;
}

std::expected<std::string, ToolError> FlatLayout::manifest_json(ManifestBase base) {
  manifest.version = 1;
  manifest.generated_at = std::move(base.generated_at);
  manifest.source = base.source;
  manifest.boot_pack = std::move(base.boot_pack);
  manifest.shards = std::move(shards_);
  auto json = manifest::serialize_manifest(manifest);
  if (!json) return std::unexpected(ToolError::validation("serialize manifest: " + json.error().to_string()));
  return std::move(*json);
}

// Opens the output directory itself and drops the count of distinct files.
std::expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_shards(const InputBundle& bundle,
                                                                                  const fs::path& out_dir,
                                                                                  const ProgressFn& progress) {
  auto out = TRY(open_distribution(out_dir));
  return write_flat_shards(bundle, *out, progress, nullptr);
}

std::expected<manifest::Manifest, ToolError> shard_bundle(const DatShardOptions& options) {
  FlatLayout layout;
  // Only the manifest built by the layout is kept; the pipeline's summary is dropped.
  TRY_VOID(run_shard_pipeline(options, layout));
  return std::move(layout.manifest);
}

}  // namespace tools
