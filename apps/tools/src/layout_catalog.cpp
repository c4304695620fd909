/*
 * Writes the catalog layout of a distribution: one shard file per distinct 16-byte SHA-256 prefix,
 * a directory of links per namespace pointing at those shards, and one encoded catalog per
 * namespace. CatalogLayout runs these steps for the shard pipeline. write_shards keeps the
 * per-namespace entries in shards_. write_extras consumes them for the links and then the
 * catalogs. manifest_json moves the resulting namespace list into the version 2 manifest. The
 * three must be called in that order, each once. The free write_* functions run a single step
 * against an output directory they open themselves.
 */
#include "layout_catalog.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "common/io.h"
#include "common/try.h"
#include "digest_set.h"
#include "distribution_dir.h"
#include "manifest/layout_paths.h"

namespace tools {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

// Records are walked in bundle order and each one gets a catalog entry. A body whose digest prefix
// was already written adds no file, so records with equal bodies share one shard. The byte count
// in progress reports covers only the bodies actually written.
std::expected<ShardsV2, ToolError> write_shards_v2_to(const InputBundle& bundle, DistributionDir& out,
                                                      const ProgressFn& progress) {
  const output_fs::Dir shards_dir = TRY(open_subdir(out.root, paths::kShardsDir, "create shards dir "));
  // One open directory per prefix, made on its first shard.
  std::array<output_fs::Dir, 256> prefix_dirs;

  ShardsV2 result;
  DigestSet<16> written;
  written.reserve(bundle.records.size());
  std::vector<manifest::CatalogEntry>* list = nullptr;
  const std::string* list_label = nullptr;
  const uint64_t total = bundle.records.size();
  uint64_t done = 0;
  uint64_t bytes = 0;
  for (const auto& [key, body] : bundle.records) {
    const std::array<uint8_t, 32> digest = manifest::sha256_digest(body);
    std::array<uint8_t, 16> prefix;
    std::copy_n(digest.begin(), 16, prefix.begin());
    if (written.insert(prefix).second) {
      const std::string h = hex_encode_16(prefix);
      // Prefix directories are cached by the digest's first byte, so each one is opened on the
      // first shard that needs it rather than once per shard.
      output_fs::Dir& prefix_dir = prefix_dirs[digest[0]];
      if (!prefix_dir.is_open()) {
        prefix_dir = TRY(open_subdir(shards_dir, paths::prefix_dir_name(h), "create shard prefix dir "));
      }
      if (auto placed = output_fs::put_shard(prefix_dir, paths::catalog_shard_name(h), body); !placed) {
        return std::unexpected(fs_failure("write ", placed.error()));
      }
      bytes += body.size();
    }
    // Records of one namespace are adjacent, so the list lookup happens once per namespace.
    if (list_label == nullptr || *list_label != key.first) {
      list = &result.entries[key.first];
      list_label = &key.first;
    }
    manifest::CatalogEntry entry{};
    // The catalog keeps only the 16-byte prefix; the full digest is not stored.
    entry.sha256_prefix = prefix;
    entry.size = body.size();
    entry.file_id = key.second;
    list->push_back(entry);
    report(progress, kPhaseShards, ++done, total, bytes);
  }
  result.shard_count = written.size();
  return result;
}

// Counts all entries first so that progress reports carry a total. It then opens one link
// directory per namespace, named by its slug, and places one link per entry pointing at that
// entry's shard. Returns the number of links placed.
std::expected<uint64_t, ToolError> write_links_to(const NamespaceEntries& entries, DistributionDir& out,
                                                  const ProgressFn& progress) {
  uint64_t total = 0;
  for (const auto& [label, list] : entries) total += list.size();
  const output_fs::Dir shards_dir = TRY(open_subdir(out.root, paths::kShardsDir, "create shards dir "));
  uint64_t count = 0;
  for (const auto& [label, list] : entries) {
    const output_fs::Dir dir =
        TRY(open_subdir(shards_dir, manifest::namespace_slug(label), "create symlink ns dir "));
    for (const manifest::CatalogEntry& entry : list) {
      const std::string target = paths::link_target(hex_encode_16(entry.sha256_prefix));
      const std::string name = paths::link_name(entry.file_id);
      // Whatever is at the link path is replaced (atomically, by a new link
      // renamed over it), never followed; a link that is already right stays.
      if (auto placed = output_fs::put_link(dir, name, target, out.guard); !placed) {
        const output_fs::FsError& e = placed.error();
        // A failure on anything other than the link path itself, such as a parent directory or a
        // symlink met on the way, is passed on as a filesystem failure. A failure to place the
        // link at its own path becomes a validation error naming the link, its target and the OS
        // error.
        if (e.symlink || e.path != dir.child(name)) return std::unexpected(fs_failure("", e));
        return std::unexpected(ToolError::validation("symlink " + qpath(dir.child(name)) + " -> " + target + ": " +
                                                     common::os_error_text(e.code)));
      }
      report(progress, kPhaseLinks, ++count, total, 0);
    }
  }
  return count;
}

// Takes the entries by value because each namespace's list is moved into its catalog. The labels
// are copied and sorted before that move, so the caller gets them in ascending order whatever
// order the entries iterate in.
std::expected<std::vector<std::string>, ToolError> write_catalogs_to(NamespaceEntries entries, DistributionDir& out,
                                                                     const ProgressFn& progress) {
  const output_fs::Dir dir = TRY(open_subdir(out.root, paths::kCatalogDir, "create manifest dir "));
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (const auto& [label, list] : entries) labels.push_back(label);
  std::sort(labels.begin(), labels.end());

  const uint64_t total = entries.size();
  uint64_t done = 0;
  uint64_t written = 0;
  for (auto& [label, list] : entries) {
    const manifest::NamespaceCatalog catalog(label, 0, std::move(list));
    const std::vector<uint8_t> bytes = catalog.encode();
    // Written aside and renamed into place; an identical catalog stays.
    if (auto placed =
            output_fs::replace_file(dir, paths::catalog_name(manifest::namespace_slug(label)), bytes, &out.guard);
        !placed) {
      // The error's writing flag chooses between reporting a failed write and a failure to create
      // the file.
      return std::unexpected(
          fs_failure(placed.error().writing ? "write catalog " : "create catalog ", placed.error()));
    }
    written += bytes.size();
    report(progress, kPhaseCatalogs, ++done, total, written);
  }
  return labels;
}

}  // namespace

// Lowercase hex of a 16-byte digest prefix, 32 characters long, used for shard, prefix-directory
// and link names.
std::string hex_encode_16(std::span<const uint8_t, 16> bytes) { return manifest::hex_lower(bytes); }

std::expected<void, ToolError> check_namespace_slugs(const std::vector<std::string>& labels) {
  if (auto conflict = paths::slug_conflict(labels)) return std::unexpected(ToolError::validation(*conflict));
  return {};
}

// Each wrapper opens the output directory itself, so it can run on its own outside the pipeline.
std::expected<ShardsV2, ToolError> write_shards_v2(const InputBundle& bundle, const fs::path& out_dir,
                                                   const ProgressFn& progress) {
  auto out = TRY(open_distribution(out_dir));
  return write_shards_v2_to(bundle, *out, progress);
}

std::expected<uint64_t, ToolError> write_convention_symlinks(const NamespaceEntries& entries, const fs::path& out_dir,
                                                             const ProgressFn& progress) {
  auto out = TRY(open_distribution(out_dir));
  return write_links_to(entries, *out, progress);
}

std::expected<std::vector<std::string>, ToolError> write_namespace_catalogs(NamespaceEntries entries,
                                                                            const fs::path& out_dir,
                                                                            const ProgressFn& progress) {
  auto out = TRY(open_distribution(out_dir));
  return write_catalogs_to(std::move(entries), *out, progress);
}

std::expected<void, ToolError> CatalogLayout::check(const std::vector<std::string>& labels) {
  // Labels whose paths would collide are refused before any file is written.
  return check_namespace_slugs(labels);
}

std::expected<uint64_t, ToolError> CatalogLayout::write_shards(const InputBundle& bundle, DistributionDir& out,
                                                               const ProgressFn& progress) {
  // The entries stay in shards_ until write_extras consumes them.
  shards_ = TRY(write_shards_v2_to(bundle, out, progress));
  return shards_.shard_count;
}

std::expected<void, ToolError> CatalogLayout::write_extras(DistributionDir& out, const ProgressFn& progress) {
  TRY_VOID(write_links_to(shards_.entries, out, progress));
  // Links are written before the move, which empties shards_.entries; after this call only
  // namespaces_ is left for manifest_json.
  namespaces_ = TRY(write_catalogs_to(std::move(shards_.entries), out, progress));
  return {};
}

std::expected<std::string, ToolError> CatalogLayout::manifest_json(ManifestBase base) {
  manifest.version = 2;
  manifest.generated_at = std::move(base.generated_at);
  manifest.source = base.source;
  manifest.boot_pack = manifest::to_boot_pack_v2(std::move(base.boot_pack));
  manifest.catalog_version = 1;
  manifest.namespaces = std::move(namespaces_);
  manifest.shard_url_template = std::string(paths::kShardUrlTemplate);
  manifest.catalog_url_template = std::string(paths::kCatalogUrlTemplate);
  // A serialization failure becomes a validation error, not a filesystem one.
  auto json = manifest::serialize_manifest_v2(manifest);
  if (!json) return std::unexpected(ToolError::validation("serialize v2 manifest: " + json.error().to_string()));
  return std::move(*json);
}

std::expected<ShardSummaryV2, ToolError> shard_bundle_v2(const DatShardOptions& options) {
  CatalogLayout layout;
  ShardSummaryV2 summary;
  // Only the ShardSummary part of summary is assigned from the pipeline result; the manifest that
  // manifest_json filled in is moved in afterwards.
  static_cast<ShardSummary&>(summary) = TRY(run_shard_pipeline(options, layout));
  summary.manifest = std::move(layout.manifest);
  return summary;
}

}  // namespace tools
