/*
 * Copies a distribution read through the client into a local directory. It first gathers what to
 * write from the manifest. For the flat layout that is every distinct shard URL plus the boot
 * pack. For the catalog layout it is every catalog's bytes, each distinct shard, the per-record
 * links of the tool's own scheme and the boot pack. It then checks that every path stays inside,
 * keeps files that already hold the right bytes and fetches the rest. Catalogs and links are
 * written once all fetched files are in place, and the manifest is published last.
 */
#include "mirror.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <system_error>

#include "common/io.h"
#include "common/try.h"
#include "manifest/layout_paths.h"
#include "distribution_dir.h"
#include "output_fs.h"

namespace tools {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

// Formats a filesystem error with "write " or "create " depending on which step failed.
std::string fs_text(const output_fs::FsError& error) {
  return fs_failure(error.writing ? "write " : "create ", error).message();
}

// The directories below the output root, opened (and created) on demand.
class Tree {
 public:
  // Holds a reference to root, which must outlive the Tree. Opened subdirectories are kept in
  // dirs_, keyed by root-relative path, and the pointers handed out stay valid because map nodes
  // do not move.
  explicit Tree(const output_fs::Dir& root) : root_(root) {}
  const output_fs::Dir& root() const { return root_; }

  // The directory holding root-relative `path`, and the file's name in it.
  output_fs::FsResult<std::pair<const output_fs::Dir*, std::string>> place(const std::string& path) {
    // A path without a slash names a file directly in the root. Otherwise the part before the last
    // slash is the directory: "shards/ab/cd" gives directory "shards/ab" and name "cd".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::pair{&root_, path};
    const output_fs::Dir* dir = TRY(open(path.substr(0, slash)));
    return std::pair{dir, path.substr(slash + 1)};
  }

 private:
  // Opens parents first, recursively: "a/b/c" opens and caches "a", then "a/b", then "a/b/c", each
  // through its parent's subdir.
  output_fs::FsResult<const output_fs::Dir*> open(const std::string& rel) {
    if (auto it = dirs_.find(rel); it != dirs_.end()) return &it->second;
    const size_t slash = rel.rfind('/');
    const output_fs::Dir* parent = &root_;
    if (slash != std::string::npos) parent = TRY(open(rel.substr(0, slash)));
    output_fs::Dir dir = TRY(parent->subdir(slash == std::string::npos ? rel : rel.substr(slash + 1)));
    return &dirs_.emplace(rel, std::move(dir)).first->second;
  }

  const output_fs::Dir& root_;
  std::map<std::string, output_fs::Dir> dirs_;
};

// True when `path` already holds a file of the recorded size and digest.
bool already_right(Tree& tree, const client::FileSpec& spec) {
  // Any failure to reach or read the file, or an unknown recorded size, counts as not right, so
  // the file is fetched again. The digest is compared as a prefix, which lets the hex of a 16-byte
  // catalog prefix match a full SHA-256.
  auto where = tree.place(spec.path);
  if (!where) return false;
  auto bytes = output_fs::read_file(*where->first, where->second);
  if (!bytes || !spec.size || bytes->size() != *spec.size) return false;
  return manifest::sha256_hex(*bytes).starts_with(spec.digest_hex);
}

}  // namespace

std::expected<MirrorSummary, std::vector<std::string>> mirror_distribution(client::Distribution& dist,
                                                                           const fs::path& out_dir,
                                                                           const ProgressFn& progress) {
  std::vector<std::string> errors;
  // Adds the final message and returns everything collected so far. errors is moved out, so
  // nothing may be appended after a call.
  const auto failed = [&](std::string message) {
    errors.push_back(std::move(message));
    return std::unexpected(std::move(errors));
  };
  auto out = create_distribution(out_dir);
  if (!out) return failed(out.error().message());
  Tree tree((*out)->root);
  output_fs::ManifestGuard& guard = (*out)->guard;

  MirrorSummary summary;
  // Files written through a temporary name (the manifest describes them in
  // place): catalogs and the boot pack, with their bytes.
  std::vector<client::FileSpec> files;
  std::set<std::string> replaced;  // paths of `files` written aside and renamed
  struct Link {
    std::string dir;
    std::string name;
    std::string target;
  };
  std::vector<Link> links;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> catalogs;

  if (const manifest::Manifest* m = dist.flat_manifest()) {
    summary.layout = "flat";
    std::set<std::string> seen;
    for (const auto& [key, entry] : m->shards) {
      // Several records may share one shard URL; only its first appearance becomes a file to
      // fetch.
      if (seen.insert(entry.url).second) files.push_back({entry.url, key, entry.size, entry.sha256, 0});
    }
    files.push_back({m->boot_pack.url, m->boot_pack.url, m->boot_pack.size, m->boot_pack.sha256, 0});
    // The boot pack is written aside and renamed, while shard files go through put_shard.
    replaced.insert(m->boot_pack.url);
  } else {
    const manifest::ManifestV2& v2 = *dist.catalog_manifest();
    summary.layout = "catalog";
    std::set<std::string> seen;
    for (const std::string& ns : v2.namespaces) {
      auto catalog = dist.catalog(ns);
      if (!catalog) return failed(catalog.error().to_string());
      auto bytes = dist.catalog_bytes(ns);
      auto path = dist.catalog_path(ns);
      // When both lookups fail, the path's error is the one reported.
      if (!bytes || !path) return failed(path ? bytes.error().to_string() : path.error().to_string());
      catalogs.emplace_back(*path, std::vector<uint8_t>(bytes->begin(), bytes->end()));
      const std::string slug = manifest::namespace_slug(ns);
      for (const manifest::CatalogEntry& e : (*catalog)->entries()) {
        auto shard = dist.shard_path(e.sha256_prefix);
        if (!shard) return failed(shard.error().to_string());
        const std::string hex = manifest::hex_lower(e.sha256_prefix);
        if (seen.insert(*shard).second) {
          files.push_back({*shard, manifest::format_shard_key(ns, e.file_id), e.size, hex, 0});
        }
        // The per-record links belong to the shard tool's own path scheme.
        if (*shard == paths::catalog_shard_path(hex)) {
          links.push_back({std::string(paths::kShardsDir) + "/" + slug, paths::link_name(e.file_id),
                           paths::link_target(hex)});
        }
      }
    }
    files.push_back({v2.boot_pack.url, v2.boot_pack.url, v2.boot_pack.size, v2.boot_pack.sha256, 0});
    replaced.insert(v2.boot_pack.url);
  }
  // Catalogs count as files in the summary but are not fetched, so they are not part of the
  // progress total.
  summary.files = files.size() + catalogs.size();
  for (const client::FileSpec& spec : files) {
    if (!paths::is_safe_relative_path(spec.path)) {
      errors.push_back(fmt::format("{}: path \"{}\" leads outside the distribution", dist.manifest_url(), spec.path));
    }
  }
  // All unsafe paths are reported together, before anything is read or written.
  if (!errors.empty()) return std::unexpected(std::move(errors));

  // What is already right stays; the rest is fetched and written as it arrives.
  std::vector<client::FileSpec> wanted;
  uint64_t done = 0;
  const uint64_t total = files.size();
  for (client::FileSpec& spec : files) {
    if (already_right(tree, spec)) {
      if (progress) progress(Progress{kPhaseMirror, ++done, total, 0});
    } else {
      // Specs are moved into wanted, so the entries of files must not be used again below.
      wanted.push_back(std::move(spec));
    }
  }
  // The callback's index points into wanted. A failed fetch or write is recorded and the remaining
  // files are still processed.
  dist.fetch_files(wanted, [&](size_t i, std::expected<client::FileBody, client::ClientError> body) {
    if (!body) {
      errors.push_back(body.error().to_string());
      return;
    }
    ++summary.fetched;
    summary.bytes += body->bytes.size();
    if (progress) progress(Progress{kPhaseMirror, ++done, total, summary.bytes});
    auto where = tree.place(wanted[i].path);
    if (!where) {
      errors.push_back(fs_text(where.error()));
      return;
    }
    auto placed = replaced.contains(wanted[i].path)
                      ? output_fs::replace_file(*where->first, where->second, body->bytes, &guard)
                      : output_fs::put_shard(*where->first, where->second, body->bytes);
    if (!placed) errors.push_back(fs_text(placed.error()));
  });
  if (!errors.empty()) return std::unexpected(std::move(errors));

  // Catalogs are written only after every fetched file succeeded, and the first failure here stops
  // the mirror.
  for (const auto& [path, bytes] : catalogs) {
    auto where = tree.place(path);
    if (!where) return failed(fs_text(where.error()));
    if (auto placed = output_fs::replace_file(*where->first, where->second, bytes, &guard); !placed) {
      return failed(fs_text(placed.error()));
    }
  }
  for (const Link& link : links) {
    auto where = tree.place(link.dir + "/" + link.name);
    if (!where) return failed(fs_text(where.error()));
    if (auto placed = output_fs::put_link(*where->first, where->second, link.target, guard); !placed) {
      return failed(fs_text(placed.error()));
    }
    ++summary.links;
  }

  // Everything on disk first, then the manifest renamed into place.
  const auto manifest_bytes = dist.manifest_bytes();
  const std::string json(manifest_bytes.begin(), manifest_bytes.end());
  if (auto published = publish_manifest(**out, json); !published) return failed(published.error().message());
  return summary;
}

}  // namespace tools
