#pragma once
// Reading a distribution directory of either layout as a record store: its
// manifest, every record's shard path and size (from the flat manifest, or
// from the catalog layout's namespace catalogs), and the bodies on demand.
// Used by `explain --dist` and `info`. Reads only; paths taken from the
// manifest must be safe relative paths (manifest/layout_paths.h), else the
// open fails naming them. A body is checked against its recorded size when
// read; digests are verify's business.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dist/error.h"
#include "dist/inspect/explain.h"
#include "manifest/manifest.h"

namespace dist {

struct DistRecord {
  std::string path;    // shard file, relative to the root
  uint64_t size = 0;   // body bytes as recorded
};

// A distribution's manifest and record index.
struct DistIndex {
  std::filesystem::path dir;
  bool flat = false;  // layout: flat (version 1) or catalog (version 2)
  std::string generated_at;
  manifest::SourceMeta source;
  std::string boot_url;
  uint64_t boot_size = 0;
  std::string boot_sha256;
  std::vector<std::string> namespaces;  // ascending, each once
  // Every record, by (namespace, id), in that order.
  std::map<RecordKey, DistRecord, RecordKeyLess> records;
};

// Takes what every manifest holds (time, source, boot pack) from a manifest
// of either layout.
template <typename Manifest>
void take_manifest_header(DistIndex& index, const Manifest& m) {
  index.generated_at = m.generated_at;
  index.source = m.source;
  index.boot_url = m.boot_pack.url;
  index.boot_size = m.boot_pack.size;
  index.boot_sha256 = m.boot_pack.sha256;
}

// Indexes a flat manifest: its header, every record and namespace. Errors
// name `shown` (the manifest's path or URL); with `check_paths`, a shard url
// that is not a safe relative path is one.
std::expected<void, Error> index_flat_manifest(DistIndex& index, const manifest::Manifest& m,
                                                   const std::string& shown, bool check_paths);

// Reads manifest.json and, in the catalog layout, every namespace catalog.
// Errors name the file and what is wrong with it.
std::expected<DistIndex, Error> read_dist_index(const std::filesystem::path& dir);

// A RecordStore over a distribution directory: sizes from the index, bodies
// read from the shard files when asked. Borrows the index.
class DistStore final : public RecordStore {
 public:
  explicit DistStore(const DistIndex& index) : index_(&index) {}
  dat::DatResult<std::vector<uint8_t>> get_file_by_key(const dat::ResourceKey& key) const override;
  std::optional<uint64_t> size_of(const dat::ResourceKey& key) const override;

 private:
  const DistIndex* index_;
};

}  // namespace dist
