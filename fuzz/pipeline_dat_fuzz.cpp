// The whole pipeline over arbitrary bytes as the portal DAT: shard into both
// layouts (in a memory-backed folder, under a memory budget), then verify
// what a successful run wrote.
#include <cstddef>
#include <cstdint>

#include "pipeline_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz_pipeline::write_input("portal.dat", data, size);
  fuzz_pipeline::shard_both_layouts_and_verify([&](dist::DatShardOptions& o) { o.eor_portal = input; });
  return 0;
}
