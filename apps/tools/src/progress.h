#pragma once
// Progress of the shard tool's long steps, reported per record to an optional
// sink. Every stage reports through report(); a caller that passes no sink
// pays one test per record.
#include <cstdint>
#include <functional>

namespace tools {

// `phase` is one of the kPhase* texts below (static storage). records_total
// is 0 when unknown.
struct Progress {
  const char* phase = "";
  uint64_t records_done = 0;
  uint64_t records_total = 0;
  uint64_t bytes_done = 0;
};
using ProgressFn = std::function<void(const Progress&)>;

inline constexpr const char* kPhaseIngest = "ingest";      // reading the source into the bundle
inline constexpr const char* kPhaseShards = "shards";      // writing shard files
inline constexpr const char* kPhaseBoot = "boot";          // writing boot.qra
inline constexpr const char* kPhaseLinks = "links";        // writing convention links
inline constexpr const char* kPhaseCatalogs = "catalogs";  // writing namespace catalogs

inline void report(const ProgressFn& progress, const char* phase, uint64_t done, uint64_t total, uint64_t bytes) {
  if (progress) progress(Progress{phase, done, total, bytes});
}

}  // namespace tools
