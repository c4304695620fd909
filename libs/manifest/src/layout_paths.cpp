/*
 * Builds the relative paths and file names of the shard store, releases and catalogs from hex
 * digests, release ids, namespace slugs and file ids, and checks paths and namespace labels before
 * they are used as directory names. Flat shards sit directly under kShardsDir, while catalog
 * shards are fanned out under a directory named by the prefix's first two characters.
 * Per-namespace links live under kShardsDir/slug and point back with a relative "../" target. URL
 * templates are filled by plain placeholder replacement, and slug_conflict keeps the slug
 * directories apart from each other, from "." and "..", and from prefix directories.
 */
#include "manifest/layout_paths.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/io.h"
#include "manifest/manifest.h"
#include "manifest/v2.h"

namespace manifest::paths {

namespace {

// Scans left to right, copying the text between matches and then the value in place of each match.
// The search resumes after the replaced token, so a value that contains the token is not expanded
// again. For example, "a{x}b{x}" with token "{x}" and value "1" gives "a1b1".
std::string replace_all(std::string_view text, std::string_view token, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, from)) {
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + token.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string quoted(std::string_view text) { return common::debug_quoted(std::string(text)); }

}  // namespace

std::string flat_shard_name(std::string_view sha256_hex) {
  std::string name(sha256_hex);
  name += kShardExtension;
  return name;
}

std::string flat_shard_path(std::string_view sha256_hex) {
  return fmt::format("{}/{}{}", kShardsDir, sha256_hex, kShardExtension);
}

std::string release_dir(std::string_view id) { return fmt::format("{}/{}", kReleasesDir, id); }

std::string release_path(std::string_view id, std::string_view name) {
  return fmt::format("{}/{}/{}", kReleasesDir, id, name);
}

// Takes the first two characters, so "ab12…" gives "ab". A shorter string comes back whole because
// substr clamps the count.
std::string_view prefix_dir_name(std::string_view prefix_hex) { return prefix_hex.substr(0, 2); }

std::string catalog_shard_name(std::string_view prefix_hex) {
  std::string name(prefix_hex);
  name += kShardExtension;
  return name;
}

std::string catalog_shard_path(std::string_view prefix_hex) {
  return fmt::format("{}/{}/{}{}", kShardsDir, prefix_dir_name(prefix_hex), prefix_hex, kShardExtension);
}

// The 16 bytes go through hex_lower first, so the path matches the one built from that hex text.
std::string catalog_shard_path(std::span<const uint8_t, 16> prefix) { return catalog_shard_path(hex_lower(prefix)); }

std::string link_target(std::string_view prefix_hex) {
  return fmt::format("../{}/{}{}", prefix_dir_name(prefix_hex), prefix_hex, kShardExtension);
}

// Writes "0x" and then eight uppercase hex digits, zero-padded, before the extension: file id 26
// gives "0x0000001A". This is the same form format_shard_key writes.
std::string link_name(uint32_t file_id) { return fmt::format("0x{:08X}{}", file_id, kShardExtension); }

std::string link_path(std::string_view slug, uint32_t file_id) {
  return fmt::format("{}/{}/{}", kShardsDir, slug, link_name(file_id));
}

std::string catalog_name(std::string_view slug) {
  std::string name(slug);
  name += kShardExtension;
  return name;
}

std::string catalog_path(std::string_view slug) { return fmt::format("{}/{}", kCatalogDir, catalog_name(slug)); }

std::string expand_shard_template(std::string_view tmpl, std::string_view prefix_hex) {
  // For the template "x/{sha256_prefix2}/{sha256}" and prefix "ab12", this gives "x/ab/ab12".
  return replace_all(replace_all(tmpl, "{sha256_prefix2}", prefix_dir_name(prefix_hex)), "{sha256}", prefix_hex);
}

std::string expand_catalog_template(std::string_view tmpl, std::string_view slug) {
  return replace_all(tmpl, "{namespace_slug}", slug);
}

// Walks the slash-separated components and rejects an empty or absolute path and any empty, "." or
// ".." component. So "a/b" passes, while "a//b", "a/" and "a/../b" fail.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t from = 0;
  for (;;) {
    const size_t slash = path.find('/', from);
    const std::string_view part = path.substr(from, slash == std::string_view::npos ? std::string_view::npos
                                                                                    : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// Sorts a copy of the labels, so the first problem found and the pair it names do not depend on
// input order. A label listed twice maps to its own slug again and is accepted. For "a/b" and
// "a-b", both slugs are "a-b"; since '-' sorts before '/', the message names "a-b" first.
std::optional<std::string> slug_conflict(const std::vector<std::string>& labels) {
  std::map<std::string, std::string> by_slug;  // slug -> first label (in sorted label order)
  std::vector<std::string> sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& label : sorted) {
    const std::string slug = namespace_slug(label);
    if (slug == "." || slug == "..") {
      return "namespace label " + quoted(label) + " has the slug " + quoted(slug) +
             ", which is not a usable directory name";
    }
    // A slug that parse_hex_array<1> accepts as one hex byte would share its directory with a
    // catalog shard prefix directory.
    if (common::parse_hex_array<1>(slug)) {
      return "namespace label " + quoted(label) + " has the slug " + quoted(slug) +
             ", which names a shard prefix directory";
    }
    auto [it, inserted] = by_slug.emplace(slug, label);
    if (!inserted && it->second != label) {
      return "namespace labels " + quoted(it->second) + " and " + quoted(label) + " share the slug " + quoted(slug);
    }
  }
  return std::nullopt;
}

}  // namespace manifest::paths
