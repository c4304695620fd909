#pragma once
// The release record: what one run of the shard tool published, written as
// releases/<id>/release.json and copied to release.json at the distribution
// root. Every url is relative to the distribution root and names the copy
// inside the release folder, so an old release stays whole after later runs.
//
//   {
//     "id": "20261212T183000Z-3fa2c1b0d4e5",
//     "generated_at": "2026-12-12T18:30:00Z",
//     "layout": "catalog",                       // or "flat"
//     "source": { "portal_dat_iteration": ..., "cell_dat_iteration": ..., "local_dat_iteration": ... },
//     "manifest": { "url": "releases/<id>/manifest.json", "size": ..., "sha256": "..." },
//     "boot_pack": { "url": "releases/<id>/boot.qra", "size": ..., "sha256": "..." },
//     "catalogs": [ { "namespace": "eor/cell", "url": "releases/<id>/manifest/eor-cell.bin",
//                     "size": ..., "sha256": "...", "record_count": ... } ],   // flat: []
//     "record_count": ..., "shard_count": ..., "shard_bytes": ...,
//     "previous": "<id>" or null
//   }
//
// The id is the manifest's generated_at in compact form, "-", and the first
// 12 hex digits of the SHA-256 of what the release serves: the manifest.json
// bytes and, in the catalog layout, each catalog's namespace and digest (a
// catalog manifest does not change when only a catalog does). Pure functions.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "release/error.h"

namespace release {

struct FileRef {
  std::string url;
  uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
  bool operator==(const FileRef&) const = default;
};

struct CatalogRef {
  std::string ns;  // written as "namespace"
  std::string url;
  uint64_t size = 0;
  std::string sha256;
  uint64_t record_count = 0;
  bool operator==(const CatalogRef&) const = default;
};

struct ReleaseRecord {
  std::string id;
  std::string generated_at;
  std::string layout;  // "flat" or "catalog"
  manifest::SourceMeta source;
  FileRef manifest;
  FileRef boot_pack;
  std::vector<CatalogRef> catalogs;
  uint64_t record_count = 0;
  uint64_t shard_count = 0;  // distinct shard files
  uint64_t shard_bytes = 0;  // their total size
  std::optional<std::string> previous;
  bool operator==(const ReleaseRecord&) const = default;
};

// "20261212T183000Z-3fa2c1b0d4e5" from "2026-12-12T18:30:00Z" and the
// manifest.json bytes. Format error when generated_at is not
// "YYYY-MM-DDTHH:MM:SSZ".
// manifest.json bytes, and the catalogs in namespace order (each "\n<namespace>
// <sha256>" appended to the digested bytes; none: the digest of the manifest
// alone, as in the flat layout).
std::expected<std::string, ReleaseError> release_id(std::string_view generated_at,
                                                    std::span<const uint8_t> manifest_bytes,
                                                    std::span<const CatalogRef> catalogs = {});

// True for exactly the shape release_id makes: 8 digits, "T", 6 digits, "Z",
// "-", 12 lowercase hex digits. Such an id is a safe single path component.
bool is_release_id(std::string_view id);

// The largest record text read back: a record lists one catalog per
// namespace, a few hundred bytes each.
inline constexpr uint64_t kMaxRecordBytes = uint64_t{1} << 20;

// The trusted comment a release's signatures carry: "id:<id> generated_at:<time>".
std::string trusted_comment(const ReleaseRecord& record);

// Pretty-printed JSON like the manifests (members in the order above,
// two-space indent, no trailing newline).
std::expected<std::string, ReleaseError> serialize_release(const ReleaseRecord& record);

// Reads a record back. Every member is required (previous may be null) and
// must have its type; the id must have the shape of is_release_id, the
// layout must be "flat" or "catalog", digests 64 lowercase hex digits, and
// urls relative paths without "." or ".." components. Unknown members are
// ignored. Format error naming the member otherwise. Text longer than
// kMaxRecordBytes or nesting deeper than common::kMaxJsonDepth is refused
// (Format) before it is parsed.
std::expected<ReleaseRecord, ReleaseError> parse_release(std::string_view json);

}  // namespace release
