#include "dist/inspect/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/io.h"
#include "common/json_bounds.h"
#include "common/try.h"
#include "manifest/catalog.h"
#include "manifest/layout_paths.h"
#include "manifest/v2.h"

namespace dist {

namespace fs = std::filesystem;

namespace {

// The whole file, or the errno of the failing step.
std::expected<std::vector<uint8_t>, int> read_whole(const fs::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().code());
  return std::move(*bytes);
}

ToolError read_failure(const fs::path& path, int err) {
  return ToolError::validation(fmt::format("{}: {}", path.string(), common::os_error_text(err)));
}

ToolError unsafe_path(const fs::path& manifest_path, std::string_view what, std::string_view path) {
  return ToolError::validation(
      fmt::format("{}: {} \"{}\" is not a safe path inside the distribution", manifest_path.string(), what, path));
}

std::expected<uint64_t, ToolError> manifest_version(const fs::path& path, std::string_view json) {
  if (auto bounded = common::check_json_bounds(json, {manifest::kMaxManifestBytes, common::kMaxJsonDepth}); !bounded) {
    return std::unexpected(ToolError::validation(path.string() + ": " + bounded.error().to_string()));
  }
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(ToolError::validation(path.string() + ": not a JSON object"));
  }
  const auto it = doc.find("version");
  if (it == doc.end() || !it->is_number_unsigned()) {
    return std::unexpected(ToolError::validation(path.string() + ": no unsigned integer `version`"));
  }
  return it->get<uint64_t>();
}

}  // namespace

std::expected<void, ToolError> index_flat_manifest(DistIndex& index, const manifest::Manifest& m,
                                                   const std::string& shown, bool check_paths) {
  index.flat = true;
  take_manifest_header(index, m);
  for (const auto& [key_text, entry] : m.shards) {
    auto key = manifest::parse_shard_key(key_text);
    if (!key) return std::unexpected(ToolError::validation(shown + ": " + key.error().to_string()));
    if (check_paths && !manifest::paths::is_safe_relative_path(entry.url)) {
      return std::unexpected(unsafe_path(shown, "shard url", entry.url));
    }
    if (index.namespaces.empty() || index.namespaces.back() != key->ns) index.namespaces.push_back(key->ns);
    index.records.emplace(RecordKey(key->ns, key->file_id), DistRecord{entry.url, entry.size});
  }
  // Shard keys sort by their text, which for one namespace label is not
  // always the label order; keep each label once, ascending.
  std::sort(index.namespaces.begin(), index.namespaces.end());
  index.namespaces.erase(std::unique(index.namespaces.begin(), index.namespaces.end()), index.namespaces.end());
  return {};
}

std::expected<DistIndex, ToolError> read_dist_index(const fs::path& dir) {
  DistIndex index;
  index.dir = dir;
  const fs::path manifest_path = dir / manifest::paths::kManifestFile;
  auto text = read_whole(manifest_path);
  if (!text) return std::unexpected(read_failure(manifest_path, text.error()));
  const std::string_view json(reinterpret_cast<const char*>(text->data()), text->size());
  auto version = manifest_version(manifest_path, json);
  if (!version) return std::unexpected(version.error());

  if (*version == 1) {
    auto parsed = manifest::parse_manifest(json);
    if (!parsed) {
      return std::unexpected(ToolError::validation(manifest_path.string() + ": " + parsed.error().to_string()));
    }
    TRY_VOID(index_flat_manifest(index, *parsed, manifest_path.string(), true));
  } else if (*version == 2) {
    auto parsed = manifest::parse_manifest_v2(json);
    if (!parsed) {
      return std::unexpected(ToolError::validation(manifest_path.string() + ": " + parsed.error().to_string()));
    }
    take_manifest_header(index, *parsed);
    index.namespaces = parsed->namespaces;
    const std::string catalog_template =
        parsed->catalog_url_template.value_or(std::string(manifest::paths::kCatalogUrlTemplate));
    for (const std::string& ns : parsed->namespaces) {
      const std::string path =
          manifest::paths::expand_catalog_template(catalog_template, manifest::namespace_slug(ns));
      if (!manifest::paths::is_safe_relative_path(path)) {
        return std::unexpected(unsafe_path(manifest_path, "catalog path", path));
      }
      auto bytes = read_whole(dir / path);
      if (!bytes) return std::unexpected(read_failure(dir / path, bytes.error()));
      auto catalog = manifest::NamespaceCatalog::read_from(*bytes, ns);
      if (!catalog) {
        return std::unexpected(ToolError::validation((dir / path).string() + ": " + catalog.error().to_string()));
      }
      for (const manifest::CatalogEntry& entry : catalog->entries()) {
        const std::string shard = manifest::paths::expand_shard_template(parsed->shard_url_template,
                                                                         manifest::hex_lower(entry.sha256_prefix));
        if (!manifest::paths::is_safe_relative_path(shard)) {
          return std::unexpected(unsafe_path(manifest_path, "shard path", shard));
        }
        index.records.emplace(RecordKey(ns, entry.file_id), DistRecord{shard, entry.size});
      }
    }
  } else {
    return std::unexpected(
        ToolError::validation(fmt::format("{}: unsupported manifest version {}", manifest_path.string(), *version)));
  }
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
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(dat::DatError::path_error(path.string(), common::IoError::from_errno(bytes.error())));
  if (bytes->size() != it->second.size) {
    return std::unexpected(dat::DatError::corruption(
        fmt::format("{}: {} bytes, recorded as {}", path.string(), bytes->size(), it->second.size)));
  }
  return std::move(*bytes);
}

std::optional<uint64_t> DistStore::size_of(const dat::ResourceKey& key) const {
  const auto it = index_->records.find(std::pair<std::string_view, uint32_t>(key.label, key.file_id));
  if (it == index_->records.end()) return std::nullopt;
  return it->second.size;
}

}  // namespace dist
