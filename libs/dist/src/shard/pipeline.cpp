/*
 * Runs one shard pass. A LayoutStrategy supplies the layout-specific steps, and run_shard_pipeline
 * calls them in a fixed order around the shared steps: reading the input, writing the boot pack
 * and publishing the manifest. The manifest JSON is built and published only after shards, boot
 * pack and extras are written. When the caller asks for a PublishedRun, it is filled only after
 * publishing succeeds, so a failed run leaves it untouched. Timestamps are formatted as UTC ISO
 * 8601 to the second.
 */
#include "dist/shard/pipeline.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "dist/shard/boot_pack.h"
#include "common/try.h"
#include "dist/fs/distribution_dir.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"

namespace dist {

const char* layout_name(DistributionLayout layout) {
  return layout == DistributionLayout::Flat ? "flat" : "catalog";
}

// By default there is no check, so a strategy that does not override this accepts any set of
// namespace labels.
std::expected<void, ToolError> LayoutStrategy::check(const std::vector<std::string>&) { return {}; }

std::expected<void, ToolError> LayoutStrategy::write_extras(DistributionDir&, const ProgressFn&) { return {}; }

std::expected<ShardSummary, ToolError> run_shard_pipeline(const DatShardOptions& options, LayoutStrategy& layout,
                                                          PublishedRun* published) {
  // Jobs are set before any other layout call, so write_shards works with the resolved count.
  layout.set_jobs(resolve_jobs(options.jobs));
  auto out = TRY(create_distribution(options.out_dir));
  const InputBundle bundle = TRY(read_input_bundle(options));
  const std::vector<std::string> labels = bundle_labels(bundle.records);
  // The layout can refuse the labels here, after the output directory exists but before any shard
  // or boot pack is written.
  TRY_VOID(layout.check(labels));

  ShardSummary summary;
  summary.layout = layout.layout();
  summary.record_count = bundle.records.size();
  summary.namespace_count = labels.size();
  summary.shard_count = TRY(layout.write_shards(bundle, *out, options.progress));

  ManifestBase base;
  // Records the boot pack left out are counted into summary.boot_losses by the writer.
  base.boot_pack = TRY(write_boot_pack_to(bundle, options.spawn_landblock, *out, options.progress, &summary.boot_losses));
  summary.boot_record_count = base.boot_pack.covers.size();
  summary.boot_size = base.boot_pack.size;
  TRY_VOID(layout.write_extras(*out, options.progress));

  // An injected clock, when present, supplies the seconds; otherwise the system clock is read.
  base.generated_at = options.clock ? iso_8601_from_unix(options.clock()) : iso_8601_now();
  base.source = source_meta(bundle);
  PublishedRun run;
  run.layout = layout.layout();
  run.generated_at = base.generated_at;
  run.source = base.source;
  // The run copies the base fields it needs now, because base is moved into manifest_json on the
  // next step.
  run.boot_pack = release::FileRef{base.boot_pack.url, base.boot_pack.size, base.boot_pack.sha256};
  std::string json = TRY(layout.manifest_json(std::move(base)));
  TRY_VOID(publish_manifest(*out, json));
  // describe lets the layout add its own details to the run before it is handed back.
  if (published != nullptr) {
    layout.describe(run);
    run.manifest_json = std::move(json);
    *published = std::move(run);
  }
  return summary;
}

// No PublishedRun is passed, so the caller gets only the summary.
std::expected<ShardSummary, ToolError> shard_distribution(const DatShardOptions& options, DistributionLayout layout) {
  if (layout == DistributionLayout::Flat) {
    FlatLayout flat;
    return run_shard_pipeline(options, flat);
  }
  CatalogLayout catalog;
  return run_shard_pipeline(options, catalog);
}

std::string iso_8601_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return iso_8601_from_unix(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string iso_8601_from_unix(int64_t unix_seconds) {
  using namespace std::chrono;
  // The calendar types count years in a short: later than that is the last
  // second they can name.
  constexpr sys_seconds kLast = sys_days(year::max() / December / 31) + days(1) - 1s;
  // Negative input is clamped to the epoch. For example, 86399 gives day 0 and an offset of 86399
  // s, formatted as 1970-01-01T23:59:59Z.
  const sys_seconds when{seconds(std::clamp<int64_t>(unix_seconds, 0, kLast.time_since_epoch().count()))};
  const sys_days day = floor<days>(when);
  const year_month_day date(day);
  // The offset is taken from the floored day, so it is always under 24 hours and hh_mm_ss never
  // carries into days.
  const hh_mm_ss time(when - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

}  // namespace dist
