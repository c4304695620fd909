#pragma once
// The flat layout: a manifest that lists every record.
//
//   manifest.json            every record's shard key -> {sha256, size, url}
//   boot.qra                 the boot archive (boot_pack.h)
//   shards/<sha256>.bin      one file per distinct body
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "manifest/manifest.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"

namespace dist {

// Runs the pipeline with the flat layout; the manifest it published.
std::expected<manifest::Manifest, ToolError> shard_bundle(const DatShardOptions& options);

// Writes out_dir/shards/<sha256>.bin once per distinct body, on `jobs`
// threads; returns the shard map keyed by shard key.
std::expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_shards(
    const InputBundle& bundle, const std::filesystem::path& out_dir, const ProgressFn& progress = {},
    unsigned jobs = 1);

class FlatLayout final : public LayoutStrategy {
 public:
  DistributionLayout layout() const override { return DistributionLayout::Flat; }
  std::expected<uint64_t, ToolError> write_shards(const InputBundle& bundle, DistributionDir& out,
                                                  const ProgressFn& progress) override;
  std::expected<std::string, ToolError> manifest_json(ManifestBase base) override;
  void describe(PublishedRun& run) const override;

  // The manifest, once manifest_json has built it.
  manifest::Manifest manifest;

 private:
  std::map<std::string, manifest::ShardEntry> shards_;
  uint64_t shard_count_ = 0;
};

}  // namespace dist
