// The whole pipeline over arbitrary bytes as the input archive: shard into
// both layouts (in a memory-backed folder, under a memory budget), then
// verify what a successful run wrote.
#include <cstddef>
#include <cstdint>

#include "pipeline_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz_pipeline::write_input("input.qra", data, size);
  fuzz_pipeline::shard_both_layouts_and_verify([&](dist::DatShardOptions& o) { o.input = input; });
  return 0;
}
