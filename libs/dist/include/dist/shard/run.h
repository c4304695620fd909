#pragma once
// One whole shard run, exactly as `dat-shard shard` makes it: the
// distribution lock taken, the pipeline run for the layout (pipeline.h), and
// the release it published recorded (releases/<id>/, release.json) and
// signed when a key is given. A build-system plugin or a test that calls
// this gets the same directory the command line writes.
//
// The lock is taken in the output directory once it exists; when the
// directory cannot be created or written, the pipeline's own first step
// reports that, as it always has. Runs on the calling thread (the pipeline
// spreads its work over options.jobs threads).
#include <expected>
#include <optional>

#include "dist/error.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"
#include "dist/shard/release_records.h"
#include "release/signing.h"

namespace dist {

struct ShardRunResult {
  ShardSummary summary;
  WrittenRelease release;
};

// `sign_key`, when given, signs the release record and the pointer. A
// failure of the pipeline is a Shard error carrying its ToolError.
std::expected<ShardRunResult, Error> run_shard(const DatShardOptions& options, DistributionLayout layout,
                                                   const release::SecretKey* sign_key = nullptr);

}  // namespace dist
