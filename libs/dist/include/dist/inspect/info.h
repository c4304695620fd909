#pragma once
// One screen about a distribution directory: layout, when and from what it
// was generated, its release (when it has one), records and shards per
// namespace, the boot pack, and whether the release record is signed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dat/archive.h"
#include "dist/inspect/index.h"
#include "dist/error.h"

namespace dist {

struct NamespaceInfo {
  std::string ns;
  uint64_t records = 0;
  uint64_t record_bytes = 0;  // sum of the record sizes
  uint64_t shards = 0;        // distinct shard files its records name
  uint64_t shard_bytes = 0;   // their sizes, each file once
};

struct DistInfo {
  bool flat = false;
  std::string generated_at;
  manifest::SourceMeta source;
  std::optional<std::string> release_id;  // `id` of the root release.json, when there is one
  std::optional<std::string> release_problem;  // why a present release.json could not be read
  bool signature_present = false;              // release.json.minisig beside it
  std::vector<NamespaceInfo> namespaces;       // ascending
  uint64_t records = 0;
  uint64_t record_bytes = 0;
  uint64_t shards = 0;  // distinct shard files over all namespaces
  uint64_t shard_bytes = 0;
  std::string boot_url;
  uint64_t boot_size = 0;
  std::optional<uint64_t> boot_records;      // records in the boot archive, when it opens
  std::optional<std::string> boot_problem;   // why it did not
};

// Reads the distribution's manifest and catalogs (read_dist_index), the root
// release.json when present, and the boot archive's index.
std::expected<DistInfo, Error> describe_distribution(const std::filesystem::path& dir);

// The parts of a description that do not depend on where the files come from
// (dist_remote.h reads them over HTTP):
// layout, times, boot pack and the counts per namespace, from an index;
DistInfo summarize_dist_index(const DistIndex& index);
// the release id from the root release record's bytes (false, with
// release_problem set, when they hold none);
bool take_release_record(std::string_view text, DistInfo& info);
// the boot archive's record count, or why its index does not read.
void take_boot_index(const dat::QraReader& reader, DistInfo& info);

}  // namespace dist
