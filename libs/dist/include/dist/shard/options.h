#pragma once
// What one run of the shard tool is asked to do. Filled by the caller; never
// changed by the tool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/parallel.h"
#include "common/budget.h"
#include "dist/progress.h"

namespace dist {

struct DatShardOptions {
  // A packed archive to read; when present the DAT paths are ignored.
  std::optional<std::filesystem::path> input;
  // Canonical DATs; eor_portal is required when input is absent.
  std::optional<std::filesystem::path> eor_portal;
  std::optional<std::filesystem::path> eor_cell;
  std::optional<std::filesystem::path> eor_local;
  // Root of the distribution; created with its parents when missing.
  std::filesystem::path out_dir;
  // Landblock the boot pack is built around; only the low 16 bits count.
  uint32_t spawn_landblock = 0xA9B4;
  // The layout generation the caller means (1 flat, 2 catalog). Informational: nothing reads it.
  uint32_t manifest_version = 0;
  // Optional progress sink; an empty function costs one test per record.
  ProgressFn progress;
  // Optional clock for generated_at, in whole seconds since 1970-01-01 UTC;
  // empty means the system clock. Lets callers produce reproducible manifests.
  std::function<int64_t()> clock;
  // Worker threads for hashing, file creation and ingest; 0 means one per
  // available CPU, 1 runs everything on the calling thread. The output, and
  // the first failure reported, are the same for every count.
  unsigned jobs = 0;
  // Optional budget the input's records, tables and decompression buffers
  // are charged to before they are allocated (see common/budget.h); a record
  // it refuses fails the run with a Validation error naming the record. Its
  // counter is atomic, so worker threads may charge it too.
  common::MemoryBudget* memory_budget = nullptr;
};

// The thread count `jobs` asks for: itself, or the available CPUs for 0.
inline unsigned resolve_jobs(unsigned jobs) { return jobs == 0 ? common::available_cpus() : jobs; }

}  // namespace dist
