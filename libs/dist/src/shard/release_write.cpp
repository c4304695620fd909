/*
 * Records a finished shard run as a release. It builds a releases/<id>/ folder holding linked or
 * copied manifest, boot pack and catalog files plus a release record, and a signature when a
 * secret key is given. It then writes the root release pointer and its signature. write_release
 * derives the id, reuses an existing folder of that id or builds one through
 * create_release_folder. That function assembles the folder under a temporary name and renames it
 * in after a file-system sync. The root pointer is written only after the folder is in place.
 * Without a key, an old root signature is removed first.
 */
#include "dist/shard/release_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "common/file.h"
#include "common/io.h"
#include "common/try.h"
#include "manifest/catalog.h"
#include "manifest/layout_paths.h"
#include "dist/fs/distribution_dir.h"
#include "dist/fs/output_fs.h"
#include "dist/fs/release_files.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;
using namespace release_files;

namespace {

// ---- writing the release folder ----

// Makes `name` in `to` the same file as `name` in `from`: a hard link, or a
// copy (flushed) where the file system will not link. The source must be a
// regular file, not a link, of `size` bytes: the size the run wrote, so a
// file replaced behind the run's back is refused rather than recorded.
std::expected<void, Error> link_or_copy(const output_fs::Dir& from, const output_fs::Dir& to,
                                            const std::string& name, uint64_t size) {
  // AT_SYMLINK_NOFOLLOW makes fstatat describe a link itself, so the next check can refuse it
  // instead of following it.
  struct stat st {};
  if (::fstatat(from.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(fs_error("release copy of", output_fs::FsError::os(errno, from.child(name))));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error::refused({}, output_fs::symlink_refusal(from.child(name))));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::refused(from.child(name), "not a regular file; no release copy made"));
  // For example, if the run wrote a 4096-byte manifest and the file now holds 4100 bytes, it is
  // reported as corrupt rather than linked.
  if (static_cast<uint64_t>(st.st_size) != size) {
    return std::unexpected(Error::corrupt(from.child(name), "changed while its release was written"));
  }
  // A hard link shares the file's data, so the release folder costs no extra space where linking
  // works.
  if (::linkat(from.fd(), name.c_str(), to.fd(), name.c_str(), 0) == 0) return {};
  const int err = errno;
  // Only these errors mean "this file system or permission will not link here" and fall back to a
  // copy; any other link error is returned.
  if (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != ENOSYS && err != EACCES) {
    return std::unexpected(fs_error("link", output_fs::FsError::os(err, to.child(name))));
  }
  auto bytes = output_fs::read_file(from, name);
  if (!bytes) return std::unexpected(fs_error("read", bytes.error()));
  if (auto placed = output_fs::replace_file(to, name, *bytes, nullptr); !placed) {
    return std::unexpected(fs_error("write", placed.error()));
  }
  return {};
}

// Removes `name` in `dir` and, when it is a directory, everything in it,
// never following a link. Absent is fine.
int remove_tree_at(int dir, const std::string& name) {
  // A plain unlink handles files, links and absent names. A directory makes it fail with EISDIR or
  // EPERM, and only those errors go on to recursive removal.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  // O_NOFOLLOW keeps a link at this name from being opened as the directory it points to.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return errno;
  }
  // All names are gathered before anything is removed, so the directory stream is not read while
  // its entries change.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = 0;
  for (const std::string& n : names) {
    // Removal goes on past a failing child, but only the first error is kept and returned.
    if (const int e = remove_tree_at(::dirfd(d), n); e != 0 && err == 0) err = e;
  }
  ::closedir(d);
  if (err != 0) return err;
  // The directory itself is removed only when every child went; otherwise that first child error
  // is returned.
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Writes text through output_fs::replace_file, so an existing file of that name is replaced, and
// its error becomes a release Error.
std::expected<void, Error> write_new(const output_fs::Dir& dir, std::string_view name, std::string_view text) {
  if (auto placed = output_fs::replace_file(dir, name, as_bytes(text), nullptr); !placed) {
    return std::unexpected(fs_error("write", placed.error()));
  }
  return {};
}

// Assembles releases/<id>/ under a temporary name and renames it into place.
// The record describes what the run wrote, as it wrote it; the folder holds
// the same files, linked.
std::expected<release::ReleaseRecord, Error> create_release_folder(const output_fs::Dir& root,
                                                                      const output_fs::Dir& releases,
                                                                      const PublishedRun& run, const std::string& id,
                                                                      std::optional<std::string> previous,
                                                                      const release::SecretKey* key) {
  // Anything already at the temporary name is removed first, so the folder starts empty.
  const std::string temp = common::temp_name(id);
  if (const int err = remove_tree_at(releases.fd(), temp); err != 0) {
    return std::unexpected(fs_error("remove", output_fs::FsError::os(err, releases.child(temp))));
  }
  auto folder = releases.subdir(temp);
  if (!folder) return std::unexpected(fs_error("create release folder", folder.error()));

  release::ReleaseRecord record;
  record.id = id;
  record.generated_at = run.generated_at;
  record.layout = layout_name(run.layout);
  record.source = run.source;
  record.previous = std::move(previous);

  const std::string manifest_name(paths::kManifestFile);
  const std::string boot_name(paths::kBootPackFile);
  // The sizes passed are the ones the run wrote, so a file that changed since then is refused
  // rather than recorded.
  TRY_VOID(link_or_copy(root, *folder, manifest_name, run.manifest_json.size()));
  TRY_VOID(link_or_copy(root, *folder, boot_name, run.boot_pack.size));
  // The manifest hash comes from the run's bytes in memory. The boot pack reuses the hash the run
  // recorded.
  record.manifest = release::FileRef{paths::release_path(id, manifest_name), run.manifest_json.size(),
                                     manifest::sha256_hex(as_bytes(run.manifest_json))};
  record.boot_pack = release::FileRef{paths::release_path(id, boot_name), run.boot_pack.size, run.boot_pack.sha256};

  // The catalog directory is created only when the run has catalogs. Each copy's url is rewritten
  // to its path inside the release folder, and the other fields are kept.
  if (!run.catalogs.empty()) {
    auto live = root.subdir(paths::kCatalogDir);
    if (!live) return std::unexpected(fs_error("open", live.error()));
    auto copies = folder->subdir(paths::kCatalogDir);
    if (!copies) return std::unexpected(fs_error("create", copies.error()));
    for (const release::CatalogRef& catalog : run.catalogs) {
      const std::string slug = manifest::namespace_slug(catalog.ns);
      TRY_VOID(link_or_copy(*live, *copies, paths::catalog_name(slug), catalog.size));
      release::CatalogRef ref = catalog;
      ref.url = paths::release_path(id, paths::catalog_path(slug));
      record.catalogs.push_back(std::move(ref));
    }
  }
  record.record_count = run.stats.record_count;
  record.shard_count = run.stats.shard_count;
  record.shard_bytes = run.stats.shard_bytes;

  // The record is serialized once, and those exact bytes are both written and signed, so the
  // signature covers the file as written.
  auto json = release::serialize_release(record);
  if (!json) return std::unexpected(release_error(releases.child(temp), json.error()));
  TRY_VOID(write_new(*folder, paths::kReleaseFile, *json));
  if (key != nullptr) {
    auto sig = release::sign(*key, as_bytes(*json), release::trusted_comment(record));
    if (!sig) return std::unexpected(release_error(folder->child(paths::kReleaseFile), sig.error()));
    TRY_VOID(write_new(*folder, signature_name(), *sig));
  }
  // Syncing before the rename means the folder's contents are on disk before it appears under its
  // final id.
  if (auto synced = output_fs::sync_file_system(root); !synced) return std::unexpected(fs_error("sync", synced.error()));
  // The rename makes the complete folder appear under its id in one step.
  if (::renameat(releases.fd(), temp.c_str(), releases.fd(), id.c_str()) != 0) {
    return std::unexpected(fs_error("rename release folder", output_fs::FsError::os(errno, releases.child(temp))));
  }
  // The releases directory is synced so the rename itself is durable.
  if (auto synced = output_fs::sync_dir(releases); !synced) return std::unexpected(fs_error("sync", synced.error()));
  return record;
}

}  // namespace

// ---- writing ----

std::expected<WrittenRelease, Error> write_release(const fs::path& dir, const PublishedRun& run,
                                                       const release::SecretKey* key) {
  auto root = output_fs::Dir::open_path(dir.string());
  if (!root) return std::unexpected(fs_error("open output dir", root.error()));
  // Refusing links at the pointer and signature names keeps the writes below from landing wherever
  // a link points.
  for (const std::string& name : {std::string(paths::kReleaseFile), signature_name()}) {
    if (auto ok = root->refuse_symlink(name); !ok) return std::unexpected(fs_error("cannot be replaced", ok.error()));
  }

  auto id = release::release_id(run.generated_at, as_bytes(run.manifest_json), run.catalogs);
  if (!id) return std::unexpected(release_error(root->child(paths::kManifestFile), id.error()));

  // The release this run replaces: whatever the pointer names now.
  std::optional<std::string> previous;
  {
    auto current = read_text(dir, paths::kReleaseFile);
    if (current) {
      // previous is set only when the current pointer parses and names a different id, so
      // rewriting the same release never lists itself as previous. An unreadable pointer gives no
      // previous.
      if (auto parsed = release::parse_release(*current); parsed && parsed->id != *id) previous = parsed->id;
    }
  }

  auto releases = root->subdir(paths::kReleasesDir);
  if (!releases) return std::unexpected(fs_error("create releases dir", releases.error()));

  WrittenRelease written;
  std::string record_bytes;
  struct stat st {};
  // There are three outcomes. An existing directory is reused, an absent name (ENOENT) is created,
  // and any other stat failure is returned.
  if (::fstatat(releases->fd(), id->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(Error::refused({}, output_fs::symlink_refusal(releases->child(*id))));
      return std::unexpected(Error::refused(releases->child(*id), "is in the way of the release folder"));
    }
    // Same manifest bytes as a release already written: that release stands.
    auto loaded = TRY(read_release(dir, *id));
    written.record = std::move(loaded.record);
    record_bytes = std::move(loaded.bytes);
    // With a key, the existing record's bytes are signed again and the folder signature is
    // replaced. The record itself stays as read.
    if (key != nullptr) {
      auto folder = releases->subdir(*id);
      if (!folder) return std::unexpected(fs_error("open", folder.error()));
      auto sig = release::sign(*key, as_bytes(record_bytes), release::trusted_comment(written.record));
      if (!sig) return std::unexpected(release_error(loaded.path, sig.error()));
      if (auto placed = output_fs::replace_file(*folder, signature_name(), as_bytes(*sig), nullptr); !placed) {
        return std::unexpected(fs_error("write", placed.error()));
      }
    }
  } else if (errno == ENOENT) {
    written.record = TRY(create_release_folder(*root, *releases, run, *id, previous, key));
    written.created = true;
    auto json = release::serialize_release(written.record);
    if (!json) return std::unexpected(release_error(*id, json.error()));
    // The pointer gets the record serialized again from the value create_release_folder returned.
    record_bytes = std::move(*json);
  } else {
    return std::unexpected(fs_error("stat", output_fs::FsError::os(errno, releases->child(*id))));
  }

  // The pointer, then its signature (or the removal of a stale one).
  if (key == nullptr) {
    // Removing an old signature before the pointer changes keeps a signature for the previous
    // pointer from sitting next to the new one.
    if (::unlinkat(root->fd(), signature_name().c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(fs_error("remove", output_fs::FsError::os(errno, root->child(signature_name()))));
    }
  }
  // The pointer is written first and its signature after, both through replace_file.
  TRY_VOID(write_new(*root, paths::kReleaseFile, record_bytes));
  if (key != nullptr) {
    auto sig = release::sign(*key, as_bytes(record_bytes), release::trusted_comment(written.record));
    if (!sig) return std::unexpected(release_error(root->child(paths::kReleaseFile), sig.error()));
    TRY_VOID(write_new(*root, signature_name(), *sig));
  }
  // The root directory is synced so the new pointer and signature names are durable.
  if (auto synced = output_fs::sync_dir(*root); !synced) return std::unexpected(fs_error("sync", synced.error()));
  return written;
}

}  // namespace dist
