/*
 * Creates and opens the output directory of a shard run and publishes its manifest.
 * create_distribution makes the directory and any missing parents with plain mkdir, then
 * open_distribution opens it as an output_fs::Dir and refuses a symbolic link at manifest.json or
 * boot.qra. fs_failure and fs_error turn an output_fs::FsError into the tool's two error types; a
 * symlink becomes the refusal message instead of an OS error. publish_manifest writes
 * manifest.json under a temporary name and renames it into place, so a reader sees either the old
 * manifest or the whole new one.
 */
#include "dist/fs/distribution_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "common/io.h"
#include "common/try.h"
#include "manifest/layout_paths.h"

namespace dist {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a symbolic link to a directory counts as a directory here.
bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a directory and its missing parents (0777 before the umask); an
// existing directory is fine. On failure returns the error number of the
// failing mkdir, so a regular file in the way reports EEXIST (or ENOTDIR when
// it stands in a parent position).
std::expected<void, int> make_dirs_text(const std::string& dir) {
  // An empty path creates nothing; the open that follows is what reports it.
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  // Any error but a missing parent is final unless the name is already a directory, as EEXIST for
  // an existing directory is success.
  if (err != ENOENT) {
    if (is_directory(dir.c_str())) return {};
    return std::unexpected(err);
  }
  const fs::path parent = fs::path(dir).parent_path();
  // Recursion ends at a path with no parent or one that is its own parent, such as "/", returning
  // the ENOENT. For "a/b/c" with only the current directory present: mkdir "a/b/c" fails, "a/b"
  // fails, "a" succeeds, then "a/b" and "a/b/c" are made on the way back.
  if (parent.empty() || parent.string() == dir) return std::unexpected(err);
  TRY_VOID(make_dirs_text(parent.string()));
  // Another process may create the directory between the two mkdirs, so a failure is checked
  // against an existing directory once more.
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  if (is_directory(dir.c_str())) return {};
  return std::unexpected(err);
}

std::expected<void, int> make_dirs(const fs::path& dir) {
  std::string text = dir.string();
  // "a/b/" names the same directory as "a/b"; mkdir accepts either, but the
  // parent of "a/b/" would be "a/b" itself.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The loop keeps "/" itself, since it stops at one character.
  return make_dirs_text(text);
}

}  // namespace

std::string qpath(const fs::path& path) { return common::debug_quoted(path.string()); }
std::string qpath(const std::string& path) { return common::debug_quoted(path); }

// A symlink refusal replaces the `what` prefix; otherwise the text is `what`, the quoted path,
// then the OS error text.
ToolError fs_failure(std::string_view what, const output_fs::FsError& error) {
  if (error.symlink) return ToolError::validation(output_fs::symlink_refusal(error.path));
  return ToolError::validation(std::string(what) + qpath(error.path) + ": " + common::os_error_text(error.code));
}

// Unlike fs_failure, the path stays a separate member of the Error rather than part of the text.
Error fs_error(std::string_view what, const output_fs::FsError& error) {
  if (error.symlink) return Error::refused({}, output_fs::symlink_refusal(error.path));
  return Error::file_system(error.path, std::string(what) + ": " + common::os_error_text(error.code), error.code);
}

std::expected<std::unique_ptr<DistributionDir>, ToolError> open_distribution(const fs::path& out_dir) {
  auto dir = output_fs::Dir::open_path(out_dir.string());
  if (!dir) return std::unexpected(fs_failure("open output dir ", dir.error()));
  auto out = std::make_unique<DistributionDir>(std::move(*dir), out_dir);
  // Checking these two names at open lets a link be refused before any stage writes.
  for (std::string_view name : {manifest::paths::kManifestFile, manifest::paths::kBootPackFile}) {
    if (auto ok = out->root.refuse_symlink(name); !ok) return std::unexpected(fs_failure("", ok.error()));
  }
  return out;
}

std::expected<std::unique_ptr<DistributionDir>, ToolError> create_distribution(const fs::path& out_dir) {
  if (auto made = make_dirs(out_dir); !made) {
    return std::unexpected(ToolError::validation("create output dir " + qpath(out_dir) + ": " +
                                                 common::os_error_text(made.error())));
  }
  return open_distribution(out_dir);
}

std::expected<output_fs::Dir, ToolError> open_subdir(const output_fs::Dir& parent, std::string_view name,
                                                     std::string_view what) {
  auto dir = parent.subdir(name);
  if (!dir) return std::unexpected(fs_failure(what, dir.error()));
  return std::move(*dir);
}

std::expected<void, ToolError> publish_manifest(DistributionDir& out, const std::string& json) {
  const std::string path = out.root.child(manifest::paths::kManifestFile);
  // Errors name the final manifest.json rather than the temporary name, except a symlink refusal,
  // which keeps the link's own path.
  auto fail = [&](const output_fs::FsError& error) {
    output_fs::FsError named = error;
    if (!error.symlink) named.path = path;
    return std::unexpected(fs_failure("write ", named));
  };
  auto temp = output_fs::TempFile::create(out.root, manifest::paths::kManifestFile);
  if (!temp) return fail(temp.error());
  if (auto ok = temp->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
      !ok) {
    return fail(ok.error());
  }
  // syncfs flushes the whole file system holding the root, so everything written before the
  // manifest is on disk before the rename makes it visible.
  if (auto synced = output_fs::sync_file_system(out.root); !synced) {
    return std::unexpected(fs_failure("sync output dir ", synced.error()));
  }
  if (auto ok = temp->commit(); !ok) return fail(ok.error());
  // Syncing the directory makes the rename itself durable.
  if (auto synced = output_fs::sync_dir(out.root); !synced) {
    return std::unexpected(fs_failure("sync output dir ", synced.error()));
  }
  return {};
}

}  // namespace dist
