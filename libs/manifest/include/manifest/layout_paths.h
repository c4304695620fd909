#pragma once
// The path scheme of a distribution directory: every name a writer creates and
// a reader looks up, relative to the distribution root. This header (and its
// source file) is the one place that spells these paths; the shard tool, the
// verifier, the client, prune and the benchmarks all go through it.
//
//   manifest.json                       the manifest (either layout)
//   boot.qra                            the boot archive
//   shards/<sha256>.bin                 flat layout: one file per distinct body (64 hex digits)
//   shards/<h2>/<h>.bin                 catalog layout: one file per distinct 16-byte digest
//                                       prefix h (32 hex digits), under its first two digits h2
//   shards/<slug>/0x<ID8>.bin           catalog layout: per-record link to "../<h2>/<h>.bin"
//   manifest/<slug>.bin                 catalog layout: one binary catalog per namespace
//   release.json                        the current release's record (a copy of the one below)
//   release.json.minisig                its detached signature, when the release is signed
//   releases/<id>/                      one folder per release: release.json (+ .minisig) and
//                                       copies of manifest.json, boot.qra, manifest/<slug>.bin
//   .dat-shard.lock                     the lock the shard and prune commands take
//
// Everything here is a pure function of its arguments; thread-safe.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace manifest::paths {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kBootPackFile = "boot.qra";
inline constexpr std::string_view kShardsDir = "shards";
inline constexpr std::string_view kCatalogDir = "manifest";
inline constexpr std::string_view kShardExtension = ".bin";

inline constexpr std::string_view kReleaseFile = "release.json";
inline constexpr std::string_view kReleasesDir = "releases";
inline constexpr std::string_view kSignatureSuffix = ".minisig";
inline constexpr std::string_view kLockFile = ".dat-shard.lock";

// The templates the catalog-layout manifest publishes.
inline constexpr std::string_view kShardUrlTemplate = "shards/{sha256_prefix2}/{sha256}.bin";
inline constexpr std::string_view kCatalogUrlTemplate = "manifest/{namespace_slug}.bin";

// Flat layout: "<sha256>.bin" inside shards/, and "shards/<sha256>.bin" from the root.
std::string flat_shard_name(std::string_view sha256_hex);
std::string flat_shard_path(std::string_view sha256_hex);

// Catalog layout, from the 32 hex digits of a digest prefix (or its 16 bytes):
// the prefix folder "<h2>", the file name "<h>.bin", the root-relative path
// "shards/<h2>/<h>.bin", and the link target "../<h2>/<h>.bin" a per-record
// link holds.
std::string_view prefix_dir_name(std::string_view prefix_hex);
std::string catalog_shard_name(std::string_view prefix_hex);
std::string catalog_shard_path(std::string_view prefix_hex);
std::string catalog_shard_path(std::span<const uint8_t, 16> prefix);
std::string link_target(std::string_view prefix_hex);

// Per-record link: "0x<ID8>.bin" inside shards/<slug>/, and the root-relative path.
std::string link_name(uint32_t file_id);
std::string link_path(std::string_view slug, uint32_t file_id);

// Namespace catalog: "<slug>.bin" inside manifest/, and "manifest/<slug>.bin".
std::string catalog_name(std::string_view slug);
std::string catalog_path(std::string_view slug);

// A release folder "releases/<id>", and "releases/<id>/<name>" inside it.
std::string release_dir(std::string_view id);
std::string release_path(std::string_view id, std::string_view name);

// Template expansion: every "{sha256_prefix2}" and "{sha256}" (or
// "{namespace_slug}") replaced. Templates come from a manifest a reader does
// not trust: check the result with is_safe_relative_path before using it.
std::string expand_shard_template(std::string_view tmpl, std::string_view prefix_hex);
std::string expand_catalog_template(std::string_view tmpl, std::string_view slug);

// True when `path` is non-empty, relative, and has no "", "." or ".."
// component: it cannot name anything outside the distribution root.
bool is_safe_relative_path(std::string_view path);

// Why a set of namespace labels cannot share one distribution, or nothing:
// two labels with one slug, a slug "." or "..", or a slug of two hex digits
// (it would name a shard prefix folder). The text names the labels, e.g.
// namespace labels "a-b" and "a/b" share the slug "a-b".
std::optional<std::string> slug_conflict(const std::vector<std::string>& labels);

}  // namespace manifest::paths
