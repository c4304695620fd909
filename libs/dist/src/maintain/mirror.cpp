/*
 * Copies a distribution into `out_dir`: the live shards, catalogs and boot pack, and, when
 * `releases` is given, each release folder along with the shards its copies reach.
 * mirror_distribution gathers every file to fetch into `files`, using `seen` to add each shard
 * path only once. It skips the files already on disk with the recorded size and digest, and
 * fetches the rest while a second thread writes the per-record links. Writes then run in a fixed
 * order: release folder contents and renames, live catalogs, the manifest, and last the release
 * pointer and its signature. Errors gather in one list, and each step after the fetch stops at its
 * first failure.
 */
#include "dist/maintain/mirror.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/file.h"
#include "common/io.h"
#include "common/try.h"
#include "manifest/layout_paths.h"
#include "dist/fs/distribution_dir.h"
#include "dist/fs/output_fs.h"
#include "dist/fs/output_tree.h"
#include "dist/fs/release_files.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

using output_fs::Tree;
using release_files::as_bytes;
using release_files::signature_name;

// Turns a file-system error into its message, worded as a failed write or a failed create
// according to `error.writing`.
std::string fs_text(const output_fs::FsError& error) {
  return fs_failure(error.writing ? "write " : "create ", error).message();
}

// True when `path` already holds a file of the recorded size and digest.
bool already_right(Tree& tree, const client::FileSpec& spec) {
  // A path that cannot be placed or read counts as not right, so the file is fetched again.
  auto where = tree.place(spec.path);
  if (!where) return false;
  auto bytes = output_fs::read_file(*where->first, where->second);
  // A spec with no recorded size never counts as right. The digest test is a prefix match, so a
  // spec carrying only the hex of a catalog entry's sha256 prefix still matches the full digest of
  // the file on disk.
  if (!bytes || !spec.size || bytes->size() != *spec.size) return false;
  return manifest::sha256_hex(*bytes).starts_with(spec.digest_hex);
}

// A file to fetch: `spec.path` is where it is read, `dest` where it goes.
struct Wanted {
  client::FileSpec spec;
  std::string dest;
  bool replaced = false;  // written aside and renamed (a file a manifest or record describes in place)
};

// A symbolic link to make: `name` inside `dir` (both root-relative), pointing at `target`.
struct Link {
  std::string dir;
  std::string name;
  std::string target;
};

// The shard files `dist` reaches (not yet in `seen`), and with `links` the
// per-record links of its catalogs.
std::expected<void, std::string> add_shards(client::Distribution& dist, std::set<std::string>& seen,
                                            std::vector<Wanted>& files, std::vector<Link>* links) {
  // A flat manifest lists its shards directly: each url is added once, is read and written at that
  // same url, and yields no links.
  if (const manifest::Manifest* m = dist.flat_manifest()) {
    for (const auto& [key, entry] : m->shards) {
      if (seen.insert(entry.url).second) files.push_back({{entry.url, key, entry.size, entry.sha256, 0}, entry.url});
    }
    return {};
  }
  // In the catalog layout the shard path comes from each entry's digest prefix, so entries with
  // the same prefix reach one file and only the first adds it.
  for (const std::string& ns : dist.catalog_manifest()->namespaces) {
    auto catalog = dist.catalog(ns);
    // A catalog or shard-path failure aborts the whole collection with its message.
    if (!catalog) return std::unexpected(catalog.error().to_string());
    const std::string slug = manifest::namespace_slug(ns);
    for (const manifest::CatalogEntry& e : (*catalog)->entries()) {
      auto shard = dist.shard_path(e.sha256_prefix);
      if (!shard) return std::unexpected(shard.error().to_string());
      const std::string hex = manifest::hex_lower(e.sha256_prefix);
      if (seen.insert(*shard).second) {
        files.push_back({{*shard, manifest::format_shard_key(ns, e.file_id), e.size, hex, 0}, *shard});
      }
      // The per-record links belong to the shard tool's own path scheme.
      if (links != nullptr && *shard == paths::catalog_shard_path(hex)) {
        // The link goes in the shards folder under the namespace slug, is named from the file id
        // and points at a target built from the digest hex. A link is added even when the shard
        // was already in `seen`, since each catalog entry has its own.
        links->push_back({std::string(paths::kShardsDir) + "/" + slug, paths::link_name(e.file_id), paths::link_target(hex)});
      }
    }
  }
  return {};
}

// One release folder's files, by their path inside the folder.
struct FolderPlan {
  std::string id;
  std::string at;  // root-relative folder written: releases/<id>, or its temporary name
  bool fresh = false;  // written under the temporary name, renamed when complete
  std::vector<std::pair<std::string, std::vector<uint8_t>>> known;  // bytes in hand
};

// The path of a record's url inside its folder; the url must lie in it.
std::expected<std::string, std::string> in_folder(const client::FetchedRelease& r, const std::string& url,
                                                  const std::string& root_url) {
  // For a release with id X the prefix is X's release folder plus a slash. A url outside it, or
  // whose remainder is not a safe relative path, is refused with the source root and record path
  // in the message.
  const std::string folder = paths::release_dir(r.record.id) + "/";
  if (!url.starts_with(folder) || !paths::is_safe_relative_path(url.substr(folder.size()))) {
    return std::unexpected(fmt::format("{}{}: url \"{}\" is not in the release folder {}", root_url, r.path, url, folder));
  }
  return url.substr(folder.size());
}

}  // namespace

std::expected<MirrorSummary, std::vector<std::string>> mirror_distribution(client::Distribution& dist,
                                                                           const fs::path& out_dir,
                                                                           const ProgressFn& progress,
                                                                           MirrorReleases* releases) {
  std::vector<std::string> errors;
  // Appends a last message and returns every message gathered so far; it moves `errors` out, so it
  // is used only in a return.
  const auto failed = [&](std::string message) {
    errors.push_back(std::move(message));
    return std::unexpected(std::move(errors));
  };
  auto out = create_distribution(out_dir);
  if (!out) return failed(out.error().message());
  Tree tree((*out)->root);
  // The guard is passed to the link writes, to fetched files marked replaced and to the live
  // catalog writes; release folder files are written without it.
  output_fs::ManifestGuard& guard = (*out)->guard;

  MirrorSummary summary;
  std::vector<Wanted> files;
  std::vector<Link> links;
  // Live catalogs, with their bytes, written aside and renamed.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> catalogs;
  std::set<std::string> seen;

  release::FileRef boot;
  // The layout decides where the live boot pack's url, size and digest come from; only the catalog
  // layout has catalogs to copy.
  if (const manifest::Manifest* m = dist.flat_manifest()) {
    summary.layout = "flat";
    boot = {m->boot_pack.url, m->boot_pack.size, m->boot_pack.sha256};
  } else {
    summary.layout = "catalog";
    const manifest::BootPackV2& b = dist.catalog_manifest()->boot_pack;
    boot = {b.url, b.size, b.sha256};
    for (const std::string& ns : dist.catalog_manifest()->namespaces) {
      auto bytes = dist.catalog_bytes(ns);
      auto path = dist.catalog_path(ns);
      // When the path is known it is the bytes lookup that failed, so its error is reported;
      // otherwise the path's error is.
      if (!bytes || !path) return failed(path ? bytes.error().to_string() : path.error().to_string());
      // Catalog bytes stay in memory and are written only after all fetches and release folders
      // are done.
      catalogs.emplace_back(*path, std::vector<uint8_t>(bytes->begin(), bytes->end()));
    }
  }
  // Live shards are added first, so a release copy that reaches the same shard adds nothing more
  // for it.
  if (auto added = add_shards(dist, seen, files, &links); !added) return failed(added.error());
  {
    Wanted b{{boot.url, boot.url, boot.size, boot.sha256, 0}, boot.url, true};
    // With `live_from_copies` the live boot pack is read from the pointer release's boot pack url
    // but is still written at the live manifest's url.
    if (releases != nullptr && releases->live_from_copies) b.spec.path = releases->pointer->record.boot_pack.url;
    files.push_back(std::move(b));
  }

  // Release folders: every shard their records reach, their boot packs
  // (fetched), and the bytes already in hand (record, signature, manifest
  // and catalog copies).
  std::vector<FolderPlan> folders;
  std::optional<output_fs::Dir> releases_dir;
  // The releases folder is opened only when there is a folder to write; the loop below uses it
  // whenever it runs.
  if (releases != nullptr && !releases->folders.empty()) {
    auto opened = (*out)->root.subdir(paths::kReleasesDir);
    if (!opened) return failed(fs_text(opened.error()));
    releases_dir = std::move(*opened);
  }
  if (releases != nullptr) {
    for (MirrorFolder& folder : releases->folders) {
      const client::FetchedRelease& r = folder.release;
      // Each release copy's shards go into the same `files` list through the shared `seen`; no
      // links are made for them.
      if (auto added = add_shards(folder.copies, seen, files, nullptr); !added) return failed(added.error());
      FolderPlan plan;
      plan.id = r.record.id;
      struct stat st {};
      // A real directory already named by the id is filled in place. Anything else, including a
      // symlink (which AT_SYMLINK_NOFOLLOW leaves unfollowed), makes the folder fresh, written
      // under a temporary name inside the releases folder.
      if (::fstatat(releases_dir->fd(), plan.id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        plan.at = paths::release_dir(plan.id);
      } else {
        plan.at = std::string(paths::kReleasesDir) + "/" + common::temp_name(plan.id);
        plan.fresh = true;
      }
      // Maps a record url inside the release folder to the same relative path under `plan.at`, so
      // a fresh folder's files land under its temporary name.
      const auto place = [&](const std::string& url) -> std::expected<std::string, std::string> {
        auto inner = in_folder(r, url, dist.root());
        if (!inner) return std::unexpected(inner.error());
        return plan.at + "/" + *inner;
      };
      auto boot_at = place(r.record.boot_pack.url);
      auto manifest_at = place(r.record.manifest.url);
      if (!boot_at || !manifest_at) return failed(boot_at ? manifest_at.error() : boot_at.error());
      // The release's boot pack is fetched from the source by its url and written into the folder
      // as a replaced file; the manifest, catalogs, record and signature are bytes already in
      // hand.
      files.push_back({{r.record.boot_pack.url, r.record.boot_pack.url, r.record.boot_pack.size, r.record.boot_pack.sha256, 0},
                       *boot_at, true});
      const auto m = folder.copies.manifest_bytes();
      plan.known.emplace_back(*manifest_at, std::vector<uint8_t>(m.begin(), m.end()));
      for (const release::CatalogRef& c : r.record.catalogs) {
        auto at = place(c.url);
        if (!at) return failed(at.error());
        auto bytes = folder.copies.catalog_bytes(c.ns);
        if (!bytes) return failed(bytes.error().to_string());
        plan.known.emplace_back(*at, std::vector<uint8_t>(bytes->begin(), bytes->end()));
      }
      // The record bytes are stored verbatim under the release file name, and a signature only
      // when the release has one.
      plan.known.emplace_back(plan.at + "/" + std::string(paths::kReleaseFile), r.bytes);
      if (r.signature) {
        plan.known.emplace_back(plan.at + "/" + signature_name(),
                                std::vector<uint8_t>(r.signature->begin(), r.signature->end()));
      }
      folders.push_back(std::move(plan));
    }
  }

  // The count includes the live catalogs, which are written but never fetched.
  summary.files = files.size() + catalogs.size();
  for (const Wanted& w : files) {
    // Every read path is checked before anything is fetched, so all offending paths are reported
    // together.
    if (!paths::is_safe_relative_path(w.spec.path)) {
      errors.push_back(fmt::format("{}: path \"{}\" leads outside the distribution", dist.manifest_url(), w.spec.path));
    }
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));

  // What is already right stays; the rest is fetched and written as it arrives.
  std::vector<client::FileSpec> wanted;
  std::vector<const Wanted*> dest;
  uint64_t done = 0;
  const uint64_t total = files.size();
  for (const Wanted& w : files) {
    // Existing content is judged at the destination, not at the read path.
    client::FileSpec at = w.spec;
    at.path = w.dest;
    if (already_right(tree, at)) {
      // Files already right still advance the progress count, so `done` can reach `total`.
      if (progress) progress(Progress{kPhaseMirror, ++done, total, 0});
    } else {
      wanted.push_back(w.spec);
      // `dest` stays parallel to `wanted`: the fetch callback's index i names the same file in
      // both.
      dest.push_back(&w);
    }
  }
  // The per-record links need nothing fetched (nothing reads them before the
  // manifest is published), so they are made while the files arrive. Their
  // folders are opened first: the fetch callback opens others meanwhile.
  std::vector<const output_fs::Dir*> link_dirs;
  for (const Link& link : links) {
    auto where = tree.place(link.dir + "/" + link.name);
    if (!where) return failed(fs_text(where.error()));
    link_dirs.push_back(where->first);
  }
  std::optional<std::string> link_error;
  // The linker writes only `summary.links` and `link_error`, which the fetch callback does not
  // touch, and `link_error` is read only after the join. The first failed link stops the thread.
  std::jthread linker([&] {
    for (size_t i = 0; i < links.size(); ++i) {
      if (auto placed = output_fs::put_link(*link_dirs[i], links[i].name, links[i].target, guard); !placed) {
        link_error = fs_text(placed.error());
        return;
      }
      ++summary.links;
    }
  });
  // A failed fetch or write is recorded and the other files go on. Progress advances only on a
  // successful fetch and carries the running byte total.
  dist.fetch_files(wanted, [&](size_t i, std::expected<client::FileBody, client::ClientError> body) {
    if (!body) {
      errors.push_back(body.error().to_string());
      return;
    }
    ++summary.fetched;
    summary.bytes += body->bytes.size();
    if (progress) progress(Progress{kPhaseMirror, ++done, total, summary.bytes});
    auto where = tree.place(dest[i]->dest);
    if (!where) {
      errors.push_back(fs_text(where.error()));
      return;
    }
    // Replaced files (boot packs) go through replace_file with the guard; shards go through
    // put_shard.
    auto placed = dest[i]->replaced ? output_fs::replace_file(*where->first, where->second, body->bytes, &guard)
                                    : output_fs::put_shard(*where->first, where->second, body->bytes);
    if (!placed) errors.push_back(fs_text(placed.error()));
  });
  linker.join();
  // Fetch and write errors are returned all together ahead of any link error.
  if (!errors.empty()) return std::unexpected(std::move(errors));
  if (link_error) return failed(std::move(*link_error));

  // Each release folder complete, then renamed into place (one sync for all).
  bool renames = false;
  for (const FolderPlan& plan : folders) {
    for (const auto& [path, bytes] : plan.known) {
      // Each in-hand file is compared by size and full digest, so an unchanged file is left
      // untouched.
      client::FileSpec have{path, path, bytes.size(), manifest::sha256_hex(bytes), 0};
      if (already_right(tree, have)) continue;
      auto where = tree.place(path);
      if (!where) return failed(fs_text(where.error()));
      if (auto placed = output_fs::replace_file(*where->first, where->second, bytes, nullptr); !placed) {
        return failed(fs_text(placed.error()));
      }
    }
    renames = renames || plan.fresh;
  }
  if (renames) {
    // A single sync makes every folder's contents durable before any temporary folder takes its
    // release's name.
    if (auto synced = output_fs::sync_file_system((*out)->root); !synced) return failed(fs_text(synced.error()));
    for (const FolderPlan& plan : folders) {
      if (!plan.fresh) continue;
      // `plan.at` is the releases folder, a slash and the temporary name; cutting through the
      // first slash leaves the name relative to `releases_dir`.
      const std::string temp = plan.at.substr(plan.at.find('/') + 1);
      if (::renameat(releases_dir->fd(), temp.c_str(), releases_dir->fd(), plan.id.c_str()) != 0) {
        return failed(fs_text(output_fs::FsError::os(errno, releases_dir->child(temp))));
      }
    }
    // The releases folder itself is synced so that the renames are made durable.
    if (auto synced = output_fs::sync_dir(*releases_dir); !synced) return failed(fs_text(synced.error()));
  }
  // Counts every planned folder, whether it was filled in place or renamed.
  summary.releases = folders.size();

  // Live catalogs are replaced only after the fetched files and the release folders are on disk.
  for (const auto& [path, bytes] : catalogs) {
    auto where = tree.place(path);
    if (!where) return failed(fs_text(where.error()));
    if (auto placed = output_fs::replace_file(*where->first, where->second, bytes, &guard); !placed) {
      return failed(fs_text(placed.error()));
    }
  }
  // Everything on disk first, then the manifest renamed into place.
  const auto manifest_bytes = dist.manifest_bytes();
  const std::string json(manifest_bytes.begin(), manifest_bytes.end());
  if (auto published = publish_manifest(**out, json); !published) return failed(published.error().message());

  // Then the pointer, as the shard tool writes it: an unsigned one removes a
  // signature that no longer matches first, a signed one is followed by its
  // signature.
  if (releases != nullptr && releases->pointer) {
    const output_fs::Dir& root = (*out)->root;
    const client::FetchedRelease& pointer = *releases->pointer;
    // A missing old signature (ENOENT) is not an error.
    if (!pointer.signature && ::unlinkat(root.fd(), signature_name().c_str(), 0) != 0 && errno != ENOENT) {
      return failed(fs_text(output_fs::FsError::os(errno, root.child(signature_name()))));
    }
    if (auto placed = output_fs::replace_file(root, paths::kReleaseFile, pointer.bytes, nullptr); !placed) {
      return failed(fs_text(placed.error()));
    }
    if (pointer.signature) {
      if (auto placed = output_fs::replace_file(root, signature_name(), as_bytes(*pointer.signature), nullptr); !placed) {
        return failed(fs_text(placed.error()));
      }
    }
    // The root is synced once, after the pointer and any signature are in place.
    if (auto synced = output_fs::sync_dir(root); !synced) return failed(fs_text(synced.error()));
  }
  return summary;
}

}  // namespace dist
