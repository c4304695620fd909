#pragma once
// The shard pipeline: one run of the shard tool, the same for every layout.
//
//   open      create and open the output directory (distribution_dir.h)
//   ingest    read the source into an InputBundle (input_bundle.h)
//   check     the layout refuses a bundle it cannot lay out, before any write
//   shards    the layout writes one file per distinct body
//   boot      the keep set and boot.qra (boot_pack.h)
//   extras    what else the layout writes (the catalog layout: links, catalogs)
//   publish   the layout's manifest, written last (distribution_dir.h)
//
// A layout is a LayoutStrategy: layout_flat.h and layout_catalog.h hold the
// two there are. A new layout implements the interface below and gets its
// case in shard_distribution.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "manifest/manifest.h"
#include "release/record.h"
#include "dist/progress.h"
#include "dist/shard/options.h"

namespace dist {

struct DistributionDir;

enum class DistributionLayout { Flat, Catalog };

// "flat" or "catalog".
const char* layout_name(DistributionLayout layout);

// What one shard run wrote, for either layout.
struct ShardSummary {
  DistributionLayout layout = DistributionLayout::Catalog;
  uint64_t record_count = 0;       // records in the bundle
  uint64_t shard_count = 0;        // distinct shard files written
  uint64_t namespace_count = 0;    // distinct namespaces of the records
  uint64_t boot_record_count = 0;  // records in boot.qra
  uint64_t boot_size = 0;          // bytes of boot.qra
  BootLosses boot_losses;          // what the boot pack could not carry
};

// Counts a release record carries about the shard files its records reach.
struct ReleaseStats {
  uint64_t record_count = 0;
  uint64_t shard_count = 0;  // distinct shard files
  uint64_t shard_bytes = 0;  // their total size
};

// What one run published, as it wrote it: everything a release record
// describes, so the release is written without reading the files back.
struct PublishedRun {
  DistributionLayout layout = DistributionLayout::Catalog;
  std::string generated_at;
  manifest::SourceMeta source;
  std::string manifest_json;                  // the bytes of manifest.json
  release::FileRef boot_pack;                 // url: the live boot.qra
  std::vector<release::CatalogRef> catalogs;  // catalog layout, by namespace; url: the live catalog
  ReleaseStats stats;
};

// The members every manifest carries, known once the boot pack is written.
struct ManifestBase {
  std::string generated_at;
  manifest::SourceMeta source;
  manifest::BootPack boot_pack;
};

// One layout of a distribution. The pipeline calls check, write_shards,
// write_extras and manifest_json once each, in that order, on one run; the
// strategy keeps what it needs from one step to the next.
class LayoutStrategy {
 public:
  virtual ~LayoutStrategy() = default;
  virtual DistributionLayout layout() const = 0;
  // Refuses, before anything is written, a bundle with these labels (sorted).
  virtual std::expected<void, ToolError> check(const std::vector<std::string>& labels);
  // Writes the shard files; returns the number of distinct shards.
  virtual std::expected<uint64_t, ToolError> write_shards(const InputBundle& bundle, DistributionDir& out,
                                                          const ProgressFn& progress) = 0;
  // Writes what the layout adds after the boot pack; nothing by default.
  virtual std::expected<void, ToolError> write_extras(DistributionDir& out, const ProgressFn& progress);
  // The manifest's text, built from the common members and the layout's own.
  virtual std::expected<std::string, ToolError> manifest_json(ManifestBase base) = 0;
  // What the layout published, once manifest_json has run: the counts and,
  // in the catalog layout, the catalogs.
  virtual void describe(PublishedRun& run) const = 0;

  // The threads the layout's steps may use (the pipeline sets it from
  // DatShardOptions::jobs before the first step); 1 until set.
  void set_jobs(unsigned jobs) { jobs_ = jobs == 0 ? 1 : jobs; }
  unsigned jobs() const { return jobs_; }

 private:
  unsigned jobs_ = 1;
};

// Runs every stage for `layout` into options.out_dir; fills `published`,
// when given, with what was written.
std::expected<ShardSummary, ToolError> run_shard_pipeline(const DatShardOptions& options, LayoutStrategy& layout,
                                                          PublishedRun* published = nullptr);

// The pipeline with the named layout.
std::expected<ShardSummary, ToolError> shard_distribution(const DatShardOptions& options, DistributionLayout layout);

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_8601_now();
// The same text for a given count of seconds since 1970-01-01 UTC; a negative
// count gives 1970-01-01T00:00:00Z, one past the year 32767 its last second.
std::string iso_8601_from_unix(int64_t seconds);

}  // namespace dist
