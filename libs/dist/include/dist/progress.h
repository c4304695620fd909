#pragma once
// Progress of the shard tool's long steps, reported per record to an optional
// sink. Every stage reports through report(); a caller that passes no sink
// pays one test per record.
#include <cstdint>
#include <functional>
#include <mutex>

namespace dist {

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

// Progress of one phase whose records complete on several threads: counts
// are added from any thread and reported under a lock, so the sink is called
// by one thread at a time and sees records_done and bytes_done only grow.
class SharedProgress {
 public:
  SharedProgress(const ProgressFn& progress, const char* phase, uint64_t total)
      : progress_(&progress), phase_(phase), total_(total) {}

  void add(uint64_t records, uint64_t bytes) {
    if (!*progress_) return;
    const std::lock_guard lock(mutex_);
    done_ += records;
    bytes_ += bytes;
    (*progress_)(Progress{phase_, done_, total_, bytes_});
  }

 private:
  const ProgressFn* progress_;
  const char* phase_;
  uint64_t total_;
  std::mutex mutex_;
  uint64_t done_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace dist
