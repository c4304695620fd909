/*
 * Builds a DistIndex from a distribution folder's manifest and serves its records as a store.
 * read_dist_index reads the manifest file through the dist_files reader, checks its size and
 * nesting bounds and peeks its version. A version 1 manifest has its flat shard map indexed; for
 * version 2, one catalog per namespace is read and each entry's shard path is expanded from the
 * templates. Every path taken from the manifest or a catalog is checked as a relative path inside
 * the folder before it is stored. DistStore looks records up in that index and reads each shard
 * with its recorded size as the limit.
 */
#include "dist/inspect/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/file.h"
#include "common/io.h"
#include "common/json_bounds.h"
#include "common/try.h"
#include "manifest/catalog.h"
#include "manifest/layout_paths.h"
#include "manifest/v2.h"
#include "dist/fs/release_files.h"
#include "dist/fs/untrusted_dir.h"

namespace dist {

namespace fs = std::filesystem;

namespace {

// The whole file `rel` of the distribution at `dir`, read as a hostile
// folder is read (dist/fs/untrusted_dir.h).
std::expected<std::vector<uint8_t>, Error> read_whole(const fs::path& dir, const std::string& rel) {
  auto bytes = dist_files::read_whole(dir, rel);
  // Refusals are reported against the full path dir/rel rather than the relative one.
  if (!bytes) return std::unexpected(release_files::refusal_error((dir / rel).string(), bytes.error()));
  return std::move(*bytes);
}

Error unsafe_path(const fs::path& manifest_path, std::string_view what, std::string_view path) {
  return Error::corrupt(manifest_path.string(),
                        fmt::format("{} \"{}\" is not a safe path inside the distribution", what, path));
}

std::expected<uint64_t, Error> manifest_version(const fs::path& path, std::string_view json) {
  // Size and nesting are checked before any parse, so an oversized or deeply nested manifest is
  // rejected up front.
  if (auto bounded = common::check_json_bounds(json, {manifest::kMaxManifestBytes, common::kMaxJsonDepth}); !bounded) {
    return std::unexpected(Error::corrupt(path.string(), bounded.error().to_string()));
  }
  const auto peeked = manifest::read_manifest_version(json);
  // A value that is not an object is told apart from an object without an unsigned version.
  if (!peeked || !peeked->is_object) return std::unexpected(Error::corrupt(path.string(), "not a JSON object"));
  if (!peeked->version) return std::unexpected(Error::corrupt(path.string(), "no unsigned integer `version`"));
  return *peeked->version;
}

}  // namespace

std::expected<void, Error> index_flat_manifest(DistIndex& index, const manifest::Manifest& m,
                                                   const std::string& shown, bool check_paths) {
  // check_paths lets a caller skip the url check; read_dist_index always passes true.
  index.flat = true;
  take_manifest_header(index, m);
  for (const auto& [key_text, entry] : m.shards) {
    auto key = manifest::parse_shard_key(key_text);
    if (!key) return std::unexpected(Error::corrupt(shown, key.error().to_string()));
    if (check_paths && !manifest::paths::is_safe_relative_path(entry.url)) {
      return std::unexpected(unsafe_path(shown, "shard url", entry.url));
    }
    // Adds the label when it differs from the last one added, which removes only consecutive
    // repeats; the sort and unique below settle the rest.
    if (index.namespaces.empty() || index.namespaces.back() != key->ns) index.namespaces.push_back(key->ns);
    index.records.emplace(RecordKey(key->ns, key->file_id), DistRecord{entry.url, entry.size});
  }
  // Shard keys sort by their text, which for one namespace label is not
  // always the label order; keep each label once, ascending.
  std::sort(index.namespaces.begin(), index.namespaces.end());
  index.namespaces.erase(std::unique(index.namespaces.begin(), index.namespaces.end()), index.namespaces.end());
  return {};
}

std::expected<DistIndex, Error> read_dist_index(const fs::path& dir) {
  DistIndex index;
  index.dir = dir;
  const fs::path manifest_path = dir / manifest::paths::kManifestFile;
  auto text = read_whole(dir, std::string(manifest::paths::kManifestFile));
  if (!text) return std::unexpected(text.error());
  const std::string_view json(reinterpret_cast<const char*>(text->data()), text->size());
  auto version = manifest_version(manifest_path, json);
  if (!version) return std::unexpected(version.error());

  if (*version == 1) {
    auto parsed = manifest::parse_manifest(json);
    if (!parsed) {
      return std::unexpected(Error::corrupt(manifest_path.string(), parsed.error().to_string()));
    }
    TRY_VOID(index_flat_manifest(index, *parsed, manifest_path.string(), true));
  } else if (*version == 2) {
    auto parsed = manifest::parse_manifest_v2(json);
    if (!parsed) {
      return std::unexpected(Error::corrupt(manifest_path.string(), parsed.error().to_string()));
    }
    take_manifest_header(index, *parsed);
    // Version 2 takes its namespace list as given, in the manifest's order.
    index.namespaces = parsed->namespaces;
    const std::string catalog_template =
        parsed->catalog_url_template.value_or(std::string(manifest::paths::kCatalogUrlTemplate));
    for (const std::string& ns : parsed->namespaces) {
      const std::string path =
          manifest::paths::expand_catalog_template(catalog_template, manifest::namespace_slug(ns));
      if (!manifest::paths::is_safe_relative_path(path)) {
        return std::unexpected(unsafe_path(manifest_path, "catalog path", path));
      }
      auto bytes = read_whole(dir, path);
      if (!bytes) return std::unexpected(bytes.error());
      auto catalog = manifest::NamespaceCatalog::read_from(*bytes, ns);
      if (!catalog) {
        return std::unexpected(Error::corrupt((dir / path).string(), catalog.error().to_string()));
      }
      for (const manifest::CatalogEntry& entry : catalog->entries()) {
        // Shard paths are derived from each entry's lowercase hex SHA-256 prefix, so entries with
        // the same prefix share one shard path.
        const std::string shard = manifest::paths::expand_shard_template(parsed->shard_url_template,
                                                                         manifest::hex_lower(entry.sha256_prefix));
        if (!manifest::paths::is_safe_relative_path(shard)) {
          return std::unexpected(unsafe_path(manifest_path, "shard path", shard));
        }
        index.records.emplace(RecordKey(ns, entry.file_id), DistRecord{shard, entry.size});
      }
    }
  } else {
    return std::unexpected(Error::corrupt(manifest_path.string(), fmt::format("unsupported manifest version {}", *version)));
  }
  // The boot pack url from the manifest header is checked for either version, last, after every
  // record is indexed.
  if (!manifest::paths::is_safe_relative_path(index.boot_url)) {
    return std::unexpected(unsafe_path(manifest_path, "boot pack url", index.boot_url));
  }
  return index;
}

dat::DatResult<std::vector<uint8_t>> DistStore::get_file_by_key(const dat::ResourceKey& key) const {
  const auto it = index_->records.find(std::pair<std::string_view, uint32_t>(key.label, key.file_id));
  if (it == index_->records.end()) {
    return std::unexpected(dat::DatError::other(fmt::format("distribution lacks {}", key_text(key))));
  }
  const fs::path path = index_->dir / it->second.path;
  // The recorded size is the read limit, so a larger shard is refused unread and a smaller one
  // fails the check below as corruption.
  auto bytes = dist_files::read_whole(index_->dir, it->second.path, it->second.size);
  if (!bytes) return std::unexpected(dat::DatError::other(fmt::format("{}: {}", path.string(), bytes.error().what)));
  if (bytes->size() != it->second.size) {
    return std::unexpected(dat::DatError::corruption(
        fmt::format("{}: {} bytes, recorded as {}", path.string(), bytes->size(), it->second.size)));
  }
  return std::move(*bytes);
}

// Answers from the index alone without touching the file, so a listed but unreadable shard still
// reports its recorded size.
std::optional<uint64_t> DistStore::size_of(const dat::ResourceKey& key) const {
  const auto it = index_->records.find(std::pair<std::string_view, uint32_t>(key.label, key.file_id));
  if (it == index_->records.end()) return std::nullopt;
  return it->second.size;
}

}  // namespace dist
