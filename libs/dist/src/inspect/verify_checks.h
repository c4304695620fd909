#pragma once
// The checks of verify_distribution, shared by its files: verify.cpp (the
// manifest, reading shard files, the boot archive), verify_layouts.cpp (the
// flat and the catalog layout, the convention links) and verify_local.cpp
// (a local folder as the source).
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hex.h"
#include "common/budget.h"
#include "dat/archive.h"
#include "dist/fs/untrusted_dir.h"
#include "manifest/catalog.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"
#include "manifest/v2.h"
#include "dist/inspect/verify.h"

namespace dist::verify_checks {

inline constexpr std::string_view kManifestPath = manifest::paths::kManifestFile;

// The most verify reads of one file into memory (manifest, catalog, boot
// pack); shards are hashed piece by piece.
inline constexpr uint64_t kMaxInMemory = uint64_t{1} << 30;

using common::is_lower_hex;

// A manifest-supplied relative path that stays inside the directory. Looser
// than paths::is_safe_relative_path on purpose: "." and empty components name
// nothing outside, and verify has always accepted them.
bool is_contained(std::string_view path);

// Reads and checks each distinct file once; later calls return the verdict.
struct ShardFileInfo {
  bool present = false;
  uint64_t size = 0;
  std::array<uint8_t, 32> digest{};
  bool hashed = false;  // false when too long to be worth reading
  std::string failure;  // why it could not be read, when not present
  bool used = false;    // reached by a record already (its failure reported)
};

// Shard files are read ahead in windows of this many records, so that a
// source that fetches concurrently has enough to work on.
inline constexpr size_t kReadAhead = 512;

class Verifier {
 public:
  Verifier(VerifySource& source, const ProgressFn& progress);
  VerifyReport run();

 private:
  void problem(std::string_view path, std::string what);
  void tick(uint64_t bytes);
  std::optional<uint64_t> peek_version(std::string_view json);
  void read_ahead(std::vector<std::string>& paths, std::vector<uint64_t>& recorded);
  bool used(const std::string& rel) const;
  const ShardFileInfo& shard_file(const std::string& rel, uint64_t recorded);

  // Checks a distribution of the manifest's layout (and records the layout).
  void verify_layout(const manifest::Manifest& m);
  void verify_layout(const manifest::ManifestV2& m);
  static std::string shard_path(const std::string& shard_template, const manifest::CatalogEntry& entry);
  void verify_catalog_entry(const std::string& shard_template, const std::string& ns, const std::string& slug,
                            const manifest::CatalogEntry& entry);
  void verify_link(const std::string& slug, uint32_t file_id, const std::string& expected_target,
                   const std::string& shard_path, const ShardFileInfo& shard);

  std::optional<dat::QraReader> verify_boot(const std::string& url, uint64_t size, const std::string& sha256);

  VerifySource& source_;
  const ProgressFn& progress_;
  std::optional<dist_files::Root> root_;  // the local directory, for the link checks
  common::MemoryBudget boot_budget_{std::min(common::default_memory_budget(), kMaxInMemory)};
  VerifyReport report_;
  std::unordered_map<std::string, ShardFileInfo> files_;
  std::set<std::string> content_reported_;
  bool template_reported_ = false;
  uint64_t records_done_ = 0;
  uint64_t records_total_ = 0;
  uint64_t bytes_done_ = 0;
};

}  // namespace dist::verify_checks
