#pragma once
// The catalog layout: a small manifest that points at per-namespace catalogs.
//
//   manifest.json            small: namespaces + path templates
//   boot.qra                 the boot archive (boot_pack.h)
//   shards/<h2>/<h>.bin      one file per distinct 16-byte digest prefix h
//   shards/<slug>/0x<ID>.bin symbolic link "../<h2>/<h>.bin", one per record
//   manifest/<slug>.bin      one binary catalog per namespace
//
// The names come from manifest/layout_paths.h.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "manifest/catalog.h"
#include "manifest/v2.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"

namespace dist {

// What shard_bundle_v2 returns: the run's summary and the manifest it published.
struct ShardSummaryV2 : ShardSummary {
  manifest::ManifestV2 manifest;
};

// Per-namespace catalog entries, one per record, in bundle order.
using NamespaceEntries = std::unordered_map<std::string, std::vector<manifest::CatalogEntry>>;

struct ShardsV2 {
  NamespaceEntries entries;
  uint64_t shard_count = 0;
};

// Runs the pipeline with the catalog layout.
std::expected<ShardSummaryV2, ToolError> shard_bundle_v2(const DatShardOptions& options);

// Rejects namespace labels whose slugs would make unsafe or colliding paths:
// two labels with one slug, a slug "." or "..", or a slug of two hex digits
// (it would name a shard prefix directory). Validation error naming them.
std::expected<void, ToolError> check_namespace_slugs(const std::vector<std::string>& labels);

// The three writers below spread their work over `jobs` threads; what they
// write, and the failure they report, do not depend on it.

// Writes out_dir/shards/<h2>/<h>.bin once per distinct 16-byte digest prefix.
std::expected<ShardsV2, ToolError> write_shards_v2(const InputBundle& bundle, const std::filesystem::path& out_dir,
                                                   const ProgressFn& progress = {}, unsigned jobs = 1);

// Creates out_dir/shards/<slug>/0x<ID8>.bin -> ../<h2>/<h>.bin for every entry,
// replacing whatever was at the link path. Returns the number of links.
std::expected<uint64_t, ToolError> write_convention_symlinks(const NamespaceEntries& entries,
                                                             const std::filesystem::path& out_dir,
                                                             const ProgressFn& progress = {}, unsigned jobs = 1);

// Writes out_dir/manifest/<slug>.bin per namespace; returns the labels sorted bytewise.
std::expected<std::vector<std::string>, ToolError> write_namespace_catalogs(NamespaceEntries entries,
                                                                            const std::filesystem::path& out_dir,
                                                                            const ProgressFn& progress = {},
                                                                            unsigned jobs = 1);

// 32 lowercase hex digits, high nibble first.
std::string hex_encode_16(std::span<const uint8_t, 16> bytes);

class CatalogLayout final : public LayoutStrategy {
 public:
  DistributionLayout layout() const override { return DistributionLayout::Catalog; }
  std::expected<void, ToolError> check(const std::vector<std::string>& labels) override;
  std::expected<uint64_t, ToolError> write_shards(const InputBundle& bundle, DistributionDir& out,
                                                  const ProgressFn& progress) override;
  // The links, then the catalogs.
  std::expected<void, ToolError> write_extras(DistributionDir& out, const ProgressFn& progress) override;
  std::expected<std::string, ToolError> manifest_json(ManifestBase base) override;
  void describe(PublishedRun& run) const override;

  // The manifest, once manifest_json has built it.
  manifest::ManifestV2 manifest;

 private:
  ShardsV2 shards_;
  std::vector<std::string> namespaces_;
  std::vector<release::CatalogRef> catalogs_;  // as written, by namespace
  ReleaseStats stats_;
};

}  // namespace dist
