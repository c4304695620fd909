#pragma once
// Ingest: reading a packed archive or the canonical DAT files into an
// InputBundle, every source record with its full body, in memory.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dat/error.h"
#include "dat/resource.h"
#include "dist/error.h"
#include "manifest/manifest.h"
#include "dist/progress.h"
#include "dist/shard/options.h"

namespace dat {
class DatDatabase;
}

namespace dist {

// The namespaces the canonical DATs are read into.
inline constexpr std::string_view kPortalNamespace = "eor/portal";
inline constexpr std::string_view kCellNamespace = "eor/cell";
inline constexpr std::string_view kLocalNamespace = "eor/local";

// Bundle keys: (namespace label text, file id).
using RecordKey = std::pair<std::string, uint32_t>;

// Orders keys by label bytes (unsigned, a prefix first), then id; accepts
// (string_view, id) probes without building a std::string.
struct RecordKeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    const int c = std::string_view(a.first).compare(std::string_view(b.first));
    return c < 0 || (c == 0 && a.second < b.second);
  }
};
using RecordMap = std::map<RecordKey, std::vector<uint8_t>, RecordKeyLess>;

// Every source record with its full body, in (namespace bytes, id) order.
struct InputBundle {
  RecordMap records;
  uint32_t portal_dat_iteration = 0;
  uint32_t cell_dat_iteration = 0;
  uint32_t local_dat_iteration = 0;
};

// Read-only ResourceSource view of a bundle's records. Borrows the map, which
// must outlive the view. Safe for concurrent readers.
class BundleSource final : public dat::ResourceSource {
 public:
  explicit BundleSource(const RecordMap& records) : records_(&records) {}
  // A copy of the body, or DatError::Other("BundleSource: missing <label>:0x<ID8>").
  dat::DatResult<std::vector<uint8_t>> get_file_by_key(const dat::ResourceKey& key) const override;

 private:
  const RecordMap* records_;
};

// The archive named by `input` (entries flagged with bit 2 skipped), or the
// canonical DATs, read on options.jobs threads. Neither given: Validation
// "--eor-portal or --input required".
std::expected<InputBundle, ToolError> read_input_bundle(const DatShardOptions& options);

// Portal DAT (required), then cell and local DATs when given; each DAT's
// master_map_id becomes its iteration number.
std::expected<InputBundle, ToolError> read_from_canonical_dats(const DatShardOptions& options);

// Copies every record of `database` into `records` under `ns`, replacing
// bodies of keys already present. Records are read on `jobs` threads; a
// failure is the one of the lowest failing id, as if they were read in
// ascending id order. `budget`, when given, is the one the database charges:
// a refusal, too, is the one that order meets.
std::expected<void, ToolError> ingest_dat_into(const dat::DatDatabase& database, std::string_view ns,
                                               RecordMap& records, const ProgressFn& progress = {},
                                               unsigned jobs = 1, common::MemoryBudget* budget = nullptr);

// The distinct labels of a bundle, in bundle (sorted) order.
std::vector<std::string> bundle_labels(const RecordMap& records);

// The iteration numbers of the DATs the bundle came from, as both manifests carry them.
manifest::SourceMeta source_meta(const InputBundle& bundle);

}  // namespace dist
