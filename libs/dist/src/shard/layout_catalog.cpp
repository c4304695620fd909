#include "dist/shard/layout_catalog.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shard/bundle_hash.h"
#include "common/io.h"
#include "common/parallel.h"
#include "common/try.h"
#include "dist/shard/digest_set.h"
#include "dist/fs/distribution_dir.h"
#include "manifest/layout_paths.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

// The first record of one distinct digest prefix, and how many records share it.
struct FirstRecord {
  size_t record = 0;
  uint64_t covers = 0;
};

std::expected<ShardsV2, ToolError> write_shards_v2_to(const InputBundle& bundle, DistributionDir& out,
                                                      const ProgressFn& progress, unsigned jobs) {
  const output_fs::Dir shards_dir = TRY(open_subdir(out.root, paths::kShardsDir, "create shards dir "));

  // Hash every body; the first record of each distinct prefix writes its
  // file. Each thread takes whole prefix folders (no two threads create
  // entries in one directory), writing a folder's files in bundle order; the
  // failure reported is the one of the earliest record in bundle order, as
  // if the files were written one by one in that order.
  const std::vector<HashedRecord> records = hash_bundle(bundle.records, jobs);
  std::array<std::vector<FirstRecord>, 256> by_folder;
  {
    std::unordered_map<std::array<uint8_t, 16>, FirstRecord*, DigestHash> seen;
    seen.reserve(records.size());
    std::array<size_t, 256> counts{};
    for (const HashedRecord& r : records) ++counts[r.digest[0]];
    for (size_t f = 0; f < by_folder.size(); ++f) by_folder[f].reserve(counts[f]);  // no reallocation below
    for (size_t i = 0; i < records.size(); ++i) {
      std::array<uint8_t, 16> prefix;
      std::copy_n(records[i].digest.begin(), 16, prefix.begin());
      auto [it, fresh] = seen.try_emplace(prefix, nullptr);
      if (fresh) it->second = &by_folder[prefix[0]].emplace_back(FirstRecord{i, 0});
      ++it->second->covers;
    }
  }

  common::FirstFailure<ToolError> failure;
  SharedProgress shared(progress, kPhaseShards, records.size());
  const auto write_folder = [&](size_t folder) -> std::expected<void, int> {
    output_fs::Dir dir;  // made on the folder's first shard
    for (const FirstRecord& first : by_folder[folder]) {
      if (failure.beaten(first.record)) break;
      const HashedRecord& r = records[first.record];
      const std::string h = hex_encode_16(std::span(r.digest).first<16>());
      if (!dir.is_open()) {
        auto opened = open_subdir(shards_dir, paths::prefix_dir_name(h), "create shard prefix dir ");
        if (!opened) {
          failure.report(first.record, std::move(opened).error());
          break;
        }
        dir = std::move(*opened);
      }
      if (auto placed = output_fs::put_shard(dir, paths::catalog_shard_name(h), *r.body); !placed) {
        failure.report(first.record, fs_failure("write ", placed.error()));
        break;
      }
      shared.add(first.covers, r.body->size());
    }
    return {};
  };
  (void)common::for_each_index<int>(jobs, by_folder.size(), write_folder);
  if (auto error = failure.take()) return std::unexpected(std::move(*error));

  ShardsV2 result;
  std::vector<manifest::CatalogEntry>* list = nullptr;
  const std::string* list_label = nullptr;
  for (const HashedRecord& r : records) {
    // Records of one namespace are adjacent, so the list lookup happens once per namespace.
    if (list_label == nullptr || *list_label != r.key->first) {
      list = &result.entries[r.key->first];
      list_label = &r.key->first;
    }
    manifest::CatalogEntry entry{};
    std::copy_n(r.digest.begin(), 16, entry.sha256_prefix.begin());
    entry.size = r.body->size();
    entry.file_id = r.key->second;
    list->push_back(entry);
  }
  for (const auto& folder : by_folder) result.shard_count += folder.size();
  return result;
}

std::expected<uint64_t, ToolError> write_links_to(const NamespaceEntries& entries, DistributionDir& out,
                                                  const ProgressFn& progress, unsigned jobs) {
  uint64_t total = 0;
  for (const auto& [label, list] : entries) total += list.size();
  const output_fs::Dir shards_dir = TRY(open_subdir(out.root, paths::kShardsDir, "create shards dir "));

  // One after the other, the namespaces (in the map's order) would each open
  // their folder and then write their links. They are taken a few at a time,
  // so that a run holds a small number of folders open whatever the input
  // names: the group's folders are opened, up to the first that fails; the
  // links of the namespaces before it are then spread over the threads by
  // record, and a link failure among them comes first, as it would have.
  constexpr size_t kOpenFolders = 8;
  struct Namespace {
    const std::vector<manifest::CatalogEntry>* list;
    output_fs::Dir dir;
    size_t first_link;  // index of its first link among the group's links
  };
  SharedProgress shared(progress, kPhaseLinks, total);
  size_t links = 0;
  auto next = entries.begin();
  while (next != entries.end()) {
    std::vector<Namespace> spaces;
    std::optional<ToolError> folder_failure;
    size_t group_links = 0;
    for (; next != entries.end() && spaces.size() < kOpenFolders; ++next) {
      auto dir = open_subdir(shards_dir, manifest::namespace_slug(next->first), "create symlink ns dir ");
      if (!dir) {
        folder_failure = std::move(dir).error();
        break;
      }
      spaces.push_back(Namespace{&next->second, std::move(*dir), group_links});
      group_links += next->second.size();
    }

    TRY_VOID(common::for_each_index<ToolError>(jobs, group_links, [&](size_t j) -> std::expected<void, ToolError> {
      size_t n = 0;
      while (n + 1 < spaces.size() && spaces[n + 1].first_link <= j) ++n;
      const output_fs::Dir& dir = spaces[n].dir;
      const manifest::CatalogEntry& entry = (*spaces[n].list)[j - spaces[n].first_link];
      const std::string target = paths::link_target(hex_encode_16(entry.sha256_prefix));
      const std::string name = paths::link_name(entry.file_id);
      // Whatever is at the link path is replaced (atomically, by a new link
      // renamed over it), never followed; a link that is already right stays.
      if (auto placed = output_fs::put_link(dir, name, target, out.guard); !placed) {
        const output_fs::FsError& e = placed.error();
        if (e.symlink || e.path != dir.child(name)) return std::unexpected(fs_failure("", e));
        return std::unexpected(ToolError::validation("symlink " + qpath(dir.child(name)) + " -> " + target + ": " +
                                                     common::os_error_text(e.code)));
      }
      shared.add(1, 0);
      return {};
    }));
    if (folder_failure) return std::unexpected(std::move(*folder_failure));
    links += group_links;
  }
  return links;
}

// Writes the catalogs; `written`, when given, receives each one as written
// (size, SHA-256, record count; url the live path), in label order.
std::expected<std::vector<std::string>, ToolError> write_catalogs_to(NamespaceEntries entries, DistributionDir& out,
                                                                     const ProgressFn& progress, unsigned jobs,
                                                                     std::vector<release::CatalogRef>* written = nullptr) {
  const output_fs::Dir dir = TRY(open_subdir(out.root, paths::kCatalogDir, "create manifest dir "));
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  std::vector<std::pair<const std::string*, std::vector<manifest::CatalogEntry>*>> work;  // in the map's order
  for (auto& [label, list] : entries) {
    labels.push_back(label);
    work.emplace_back(&label, &list);
  }
  std::sort(labels.begin(), labels.end());

  // One catalog per task; the failure reported is the first in the map's order.
  const uint64_t total = entries.size();
  SharedProgress shared(progress, kPhaseCatalogs, total);
  std::vector<release::CatalogRef> refs(work.size());
  TRY_VOID(common::for_each_index<ToolError>(jobs, work.size(), [&](size_t k) -> std::expected<void, ToolError> {
    const std::string& label = *work[k].first;
    const manifest::NamespaceCatalog catalog(label, 0, std::move(*work[k].second));
    const std::vector<uint8_t> bytes = catalog.encode();
    const std::string slug = manifest::namespace_slug(label);
    refs[k] = release::CatalogRef{label, paths::catalog_path(slug), bytes.size(), manifest::sha256_hex(bytes),
                                  catalog.entries().size()};
    // Written aside and renamed into place; an identical catalog stays.
    if (auto placed =
            output_fs::replace_file(dir, paths::catalog_name(manifest::namespace_slug(label)), bytes, &out.guard);
        !placed) {
      return std::unexpected(
          fs_failure(placed.error().writing ? "write catalog " : "create catalog ", placed.error()));
    }
    shared.add(1, bytes.size());
    return {};
  }));
  if (written != nullptr) {
    std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.ns < b.ns; });
    *written = std::move(refs);
  }
  return labels;
}

}  // namespace

std::string hex_encode_16(std::span<const uint8_t, 16> bytes) { return manifest::hex_lower(bytes); }

std::expected<void, ToolError> check_namespace_slugs(const std::vector<std::string>& labels) {
  if (auto conflict = paths::slug_conflict(labels)) return std::unexpected(ToolError::validation(*conflict));
  return {};
}

std::expected<ShardsV2, ToolError> write_shards_v2(const InputBundle& bundle, const fs::path& out_dir,
                                                   const ProgressFn& progress, unsigned jobs) {
  auto out = TRY(open_distribution(out_dir));
  return write_shards_v2_to(bundle, *out, progress, jobs);
}

std::expected<uint64_t, ToolError> write_convention_symlinks(const NamespaceEntries& entries, const fs::path& out_dir,
                                                             const ProgressFn& progress, unsigned jobs) {
  auto out = TRY(open_distribution(out_dir));
  return write_links_to(entries, *out, progress, jobs);
}

std::expected<std::vector<std::string>, ToolError> write_namespace_catalogs(NamespaceEntries entries,
                                                                            const fs::path& out_dir,
                                                                            const ProgressFn& progress,
                                                                            unsigned jobs) {
  auto out = TRY(open_distribution(out_dir));
  return write_catalogs_to(std::move(entries), *out, progress, jobs);
}

std::expected<void, ToolError> CatalogLayout::check(const std::vector<std::string>& labels) {
  // Labels whose paths would collide are refused before any file is written.
  return check_namespace_slugs(labels);
}

std::expected<uint64_t, ToolError> CatalogLayout::write_shards(const InputBundle& bundle, DistributionDir& out,
                                                               const ProgressFn& progress) {
  shards_ = TRY(write_shards_v2_to(bundle, out, progress, jobs()));
  return shards_.shard_count;
}

std::expected<void, ToolError> CatalogLayout::write_extras(DistributionDir& out, const ProgressFn& progress) {
  TRY_VOID(write_links_to(shards_.entries, out, progress, jobs()));
  DigestSet<16> distinct;
  stats_ = ReleaseStats{};
  for (const auto& [label, list] : shards_.entries) {
    stats_.record_count += list.size();
    for (const manifest::CatalogEntry& e : list) {
      if (distinct.insert(e.sha256_prefix).second) stats_.shard_bytes += e.size;
    }
  }
  stats_.shard_count = distinct.size();
  namespaces_ = TRY(write_catalogs_to(std::move(shards_.entries), out, progress, jobs(), &catalogs_));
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
  auto json = manifest::serialize_manifest_v2(manifest);
  if (!json) return std::unexpected(ToolError::validation("serialize v2 manifest: " + json.error().to_string()));
  return std::move(*json);
}

void CatalogLayout::describe(PublishedRun& run) const {
  run.stats = stats_;
  run.catalogs = catalogs_;
}

std::expected<ShardSummaryV2, ToolError> shard_bundle_v2(const DatShardOptions& options) {
  CatalogLayout layout;
  ShardSummaryV2 summary;
  static_cast<ShardSummary&>(summary) = TRY(run_shard_pipeline(options, layout));
  summary.manifest = std::move(layout.manifest);
  return summary;
}

}  // namespace dist
