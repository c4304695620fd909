// A release (or the live manifest) as the records it serves: key -> digest
// prefix, size and shard path, through either layout's manifest.
#include "dist/shard/release_records.h"

#include <set>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/try.h"
#include "manifest/catalog.h"
#include "manifest/layout_paths.h"
#include "dist/fs/release_files.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;
using namespace release_files;

namespace {

// The digest prefix a catalog records: the first 32 digits, lowercase.
std::optional<std::array<uint8_t, 16>> prefix_of_hex(std::string_view hex) {
  // Only the first 32 characters are looked at; they must be lowercase hex and become 16 bytes.
  if (!common::is_lower_hex(hex.substr(0, 32), 32)) return std::nullopt;
  return common::parse_hex_array<16>(hex.substr(0, 32));
}

// The records of a manifest; catalogs found through `catalog_path` (label ->
// root-relative path).
template <typename CatalogPath>
std::expected<void, Error> fill_view(const DistFileReader& read, const std::string& manifest_text,
                                         ReleaseView& view, CatalogPath catalog_path) {
  // take_header is generic, so the same lambda fills the header from a flat or a catalog manifest.
  const std::string& mpath = view.manifest_path;
  const auto take_header = [&view](const auto& m) {
    view.generated_at = m.generated_at;
    view.boot_path = m.boot_pack.url;
    view.boot_size = m.boot_pack.size;
    view.boot_sha256 = m.boot_pack.sha256;
  };
  // Flat layout: every shard entry is listed in the manifest itself, under a formatted shard key.
  if (view.flat) {
    auto m = manifest::parse_manifest(manifest_text);
    if (!m) return std::unexpected(Error::corrupt(mpath, m.error().to_string()));
    take_header(*m);
    std::set<std::string> namespaces;
    for (const auto& [key, entry] : m->shards) {
      auto parsed = manifest::parse_shard_key(key);
      const auto digest = prefix_of_hex(entry.sha256);
      // One bad key, digest or shard url fails the whole view rather than skipping the entry.
      if (!parsed || !digest || !paths::is_safe_relative_path(entry.url)) {
        return std::unexpected(Error::corrupt(mpath, fmt::format("bad entry \"{}\"", key)));
      }
      namespaces.insert(parsed->ns);
      view.entries.emplace(ReleaseKey(parsed->ns, parsed->file_id), ReleaseEntry{*digest, entry.size, entry.url});
    }
    // The set yields each namespace once, sorted.
    view.namespaces.assign(namespaces.begin(), namespaces.end());
    return {};
  }
  auto m = manifest::parse_manifest_v2(manifest_text);
  if (!m) return std::unexpected(Error::corrupt(mpath, m.error().to_string()));
  take_header(*m);
  view.namespaces = m->namespaces;
  // Catalog layout: each namespace's catalog is found through catalog_path, read and decoded, and
  // each entry gives a shard path from the manifest's shard template and the entry's digest
  // prefix.
  for (const std::string& ns : m->namespaces) {
    const std::string cpath = TRY(catalog_path(*m, ns));
    if (!paths::is_safe_relative_path(cpath)) {
      return std::unexpected(Error::corrupt(mpath, fmt::format("catalog path \"{}\" leads outside", cpath)));
    }
    view.catalog_paths[ns] = cpath;
    const std::string bytes = TRY(read(cpath));
    // The catalog's SHA-256 is kept per namespace; load_live_view builds the release id from
    // these.
    view.catalog_sha256[ns] = manifest::sha256_hex(as_bytes(bytes));
    auto catalog = manifest::NamespaceCatalog::read_from(as_bytes(bytes), ns);
    if (!catalog) {
      return std::unexpected(Error::corrupt(cpath, "does not decode: " + catalog.error().to_string()));
    }
    for (const manifest::CatalogEntry& e : catalog->entries()) {
      std::string shard = paths::expand_shard_template(m->shard_url_template, manifest::hex_lower(e.sha256_prefix));
      // Each expanded shard path is checked, since the template comes from the manifest.
      if (!paths::is_safe_relative_path(shard)) {
        return std::unexpected(
            Error::corrupt(mpath, "shard_url_template leads outside the directory"));
      }
      view.entries.emplace(ReleaseKey(ns, e.file_id), ReleaseEntry{e.sha256_prefix, e.size, std::move(shard)});
    }
  }
  return {};
}

// The layout a manifest's `version` member names (1 flat, 2 catalog). The
// member leads every manifest the tool writes; it is looked for in the first
// bytes only, so that a large flat manifest is not parsed twice.
std::expected<bool, Error> manifest_is_flat(const std::string& path, const std::string& text) {
  // Example: {"version": 1, ... finds the name, steps past the quote, colon and space to '1' and,
  // since ',' follows, returns true. Only a single digit followed by a comma, newline or space is
  // accepted, so "version": 12 or "version":1} fall through to the error.
  const std::string_view head = std::string_view(text).substr(0, 256);
  const size_t at = head.find("\"version\"");
  if (at != std::string_view::npos) {
    size_t i = at + 9;
    while (i < head.size() && (head[i] == ' ' || head[i] == ':' || head[i] == '\n')) ++i;
    if (i + 1 < head.size() && (head[i + 1] == ',' || head[i + 1] == '\n' || head[i + 1] == ' ')) {
      if (head[i] == '1') return true;
      if (head[i] == '2') return false;
    }
  }
  return std::unexpected(Error::corrupt(path, "not a manifest of either layout (version 1 or 2)"));
}

}  // namespace

std::expected<ReleaseView, Error> load_release_view(const fs::path& dir, const release::ReleaseRecord& record) {
  // Files are read from the directory through read_required.
  return load_release_view([&](const std::string& path) { return read_required(dir, path); }, record);
}

std::expected<ReleaseView, Error> load_live_view(const fs::path& dir) {
  return load_live_view([&](const std::string& path) { return read_required(dir, path); });
}

std::expected<ReleaseView, Error> load_release_view(const DistFileReader& read,
                                                        const release::ReleaseRecord& record) {
  ReleaseView view;
  view.id = record.id;
  // Any layout other than "flat" is read as the catalog layout.
  view.flat = record.layout == "flat";
  view.record = record;
  view.manifest_path = record.manifest.url;
  const std::string text = TRY(read(view.manifest_path));
  TRY_VOID(fill_view(read, text, view,
                     [&](const manifest::ManifestV2&, const std::string& ns) -> std::expected<std::string, Error> {
                       // The catalog is found by namespace in the record; the manifest's own
                       // catalog template is not used.
                       for (const release::CatalogRef& c : record.catalogs) {
                         if (c.ns == ns) return c.url;
                       }
                       return std::unexpected(Error::corrupt(
                           {}, fmt::format("release {} names no catalog of namespace \"{}\"", record.id, ns)));
                     }));
  // The boot pack and the id are the record's; the manifest copy names the
  // live boot.qra, the record its own copy.
  view.generated_at = record.generated_at;
  view.boot_path = record.boot_pack.url;
  view.boot_size = record.boot_pack.size;
  view.boot_sha256 = record.boot_pack.sha256;
  return view;
}

std::expected<ReleaseView, Error> load_live_view(const DistFileReader& read) {
  ReleaseView view;
  view.manifest_path = std::string(paths::kManifestFile);
  const std::string text = TRY(read(view.manifest_path));
  // No record gives the layout here, so it is read from the manifest's version member.
  view.flat = TRY(manifest_is_flat(view.manifest_path, text));
  TRY_VOID(fill_view(read, text, view,
                     [](const manifest::ManifestV2& m, const std::string& ns) -> std::expected<std::string, Error> {
                       // The manifest's catalog template is used when present, otherwise the
                       // default, filled with the namespace slug.
                       return paths::expand_catalog_template(
                           m.catalog_url_template.value_or(std::string(paths::kCatalogUrlTemplate)),
                           manifest::namespace_slug(ns));
                     }));
  // The boot path is checked here because it comes from the live manifest; a release view takes it
  // from the record.
  if (!paths::is_safe_relative_path(view.boot_path)) {
    return std::unexpected(Error::corrupt(view.manifest_path, "boot_pack url leads outside"));
  }
  std::vector<release::CatalogRef> catalogs;
  // Only the namespace and catalog digest are filled; the other members stay empty or zero. A flat
  // manifest has no catalogs, so the list is empty.
  for (const auto& [ns, sha256] : view.catalog_sha256) catalogs.push_back(release::CatalogRef{ns, {}, 0, sha256, 0});
  // The id is derived from the generation time, the manifest bytes and the catalog digests.
  auto id = release::release_id(view.generated_at, as_bytes(text), catalogs);
  if (!id) return std::unexpected(release_error(view.manifest_path, id.error()));
  view.id = std::move(*id);
  return view;
}

}  // namespace dist
