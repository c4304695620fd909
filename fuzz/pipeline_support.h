#pragma once
// The whole shard pipeline over fuzzed input: write the input to a file in a
// memory-backed scratch folder, shard it into both layouts and check that
// every successful run verifies.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "common/budget.h"
#include "common_testing/temp_dir.h"
#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"
#include "fuzz_check.h"
#include "dist/inspect/verify.h"

namespace fuzz_pipeline {

namespace fs = std::filesystem;

// A folder of this process in /dev/shm (the system temporary folder where
// there is none), removed at exit.
inline const fs::path& scratch() {
  static const common_testing::TempDir dir = [] {
    std::error_code ec;
    auto made = common_testing::TempDir::create("toolkit-fuzz", fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "");
    if (!made) {
      std::fprintf(stderr, "scratch folder: %s\n", made.error().to_string().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return dir.path();
}

inline fs::path write_input(const std::string& name, const uint8_t* data, size_t size) {
  const fs::path path = scratch() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

// Shards with `set_input` choosing the source, in both layouts, under a
// 256 MiB budget; a run that succeeds must verify without a problem.
inline void shard_both_layouts_and_verify(const std::function<void(dist::DatShardOptions&)>& set_input) {
  for (const bool flat : {true, false}) {
    const fs::path out = scratch() / (flat ? "out-flat" : "out-catalog");
    std::error_code ec;
    fs::remove_all(out, ec);
    common::MemoryBudget budget(256u << 20);
    dist::DatShardOptions options;
    set_input(options);
    options.out_dir = out;
    options.memory_budget = &budget;
    options.clock = [] { return int64_t{1700000000}; };
    options.jobs = 1;  // one thread: each input runs the same way every time
    bool ok = false;
    if (flat) {
      ok = dist::shard_bundle(options).has_value();
    } else {
      ok = dist::shard_bundle_v2(options).has_value();
    }
    if (!ok) continue;
    const dist::VerifyReport report = dist::verify_distribution(out);
    if (!report.ok()) {
      for (const auto& p : report.problems) std::fprintf(stderr, "verify: %s: %s\n", p.path.c_str(), p.what.c_str());
    }
    FUZZ_CHECK(report.ok());
  }
}

}  // namespace fuzz_pipeline
