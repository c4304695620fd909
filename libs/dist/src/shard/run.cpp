#include "dist/shard/run.h"

#include <unistd.h>

#include <system_error>

#include "common/try.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"

namespace dist {

namespace fs = std::filesystem;

std::expected<ShardRunResult, Error> run_shard(const DatShardOptions& options, DistributionLayout layout,
                                                   const release::SecretKey* sign_key) {
  // The lock lives in the output directory; when that cannot be made or
  // written, the pipeline fails at its first step and says why.
  std::optional<DistributionLock> lock;
  std::error_code ec;
  fs::create_directories(options.out_dir, ec);
  if (fs::is_directory(options.out_dir, ec) && ::access(options.out_dir.c_str(), W_OK) == 0) {
    auto acquired = DistributionLock::acquire(options.out_dir);
    if (!acquired) return std::unexpected(acquired.error());
    lock.emplace(std::move(*acquired));
  }

  FlatLayout flat;
  CatalogLayout catalog;
  LayoutStrategy& strategy = layout == DistributionLayout::Flat ? static_cast<LayoutStrategy&>(flat) : catalog;
  PublishedRun published;
  ShardRunResult result;
  auto summary = run_shard_pipeline(options, strategy, &published);
  if (!summary) return std::unexpected(Error::shard(std::move(summary.error())));
  result.summary = std::move(*summary);
  result.release = TRY(write_release(options.out_dir, published, sign_key));
  return result;
}

}  // namespace dist
