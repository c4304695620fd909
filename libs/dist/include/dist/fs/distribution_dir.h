#pragma once
// The output directory of one shard run, held open, and the two steps that
// bracket a run: opening it (created with its parents when missing) and
// publishing the manifest last. Every entry of the distribution is made
// relative to the open directory (output_fs.h holds the primitives and their
// containment and crash-consistency promises); this file maps their failures
// to ToolError messages.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "dist/error.h"
#include "dist/fs/output_fs.h"

namespace dist {

// The open output directory. Its guard withdraws an older manifest before
// anything that manifest describes changes. Not movable (the guard points at
// the root), hence handed out by unique_ptr.
struct DistributionDir {
  DistributionDir(output_fs::Dir dir, std::filesystem::path path)
      : root(std::move(dir)), out_dir(std::move(path)), guard(root) {}
  DistributionDir(const DistributionDir&) = delete;
  DistributionDir& operator=(const DistributionDir&) = delete;

  output_fs::Dir root;
  std::filesystem::path out_dir;
  output_fs::ManifestGuard guard;
};

// Opens an existing output directory and refuses, before anything is
// written, a symbolic link standing where manifest.json or boot.qra go.
std::expected<std::unique_ptr<DistributionDir>, ToolError> open_distribution(const std::filesystem::path& out_dir);

// Creates the output directory with its missing parents, then opens it.
std::expected<std::unique_ptr<DistributionDir>, ToolError> create_distribution(const std::filesystem::path& out_dir);

// Creates (when missing) and opens the sub-directory `name` of `parent`; a
// failure reads `what` + the quoted path + ": " + the system's text.
std::expected<output_fs::Dir, ToolError> open_subdir(const output_fs::Dir& parent, std::string_view name,
                                                     std::string_view what);

// Publishes the manifest: written under a temporary name, then one syncfs
// pass puts it and every shard, link and file written before it on disk, and
// only then is it renamed into place (and the rename itself made durable).
std::expected<void, ToolError> publish_manifest(DistributionDir& out, const std::string& json);

// A lower-layer file-system failure as the tool reports it: a refused
// symbolic link in its own words, anything else as `what` + the quoted path
// + ": " + the operating system's text.
ToolError fs_failure(std::string_view what, const output_fs::FsError& error);

// The same failure as an Error: a refused symbolic link (Refused, in the
// words above), else FileSystem naming the path, "<what>: <the system's text>".
Error fs_error(std::string_view what, const output_fs::FsError& error);

// A path quoted as the tool's messages print paths.
std::string qpath(const std::filesystem::path& path);
std::string qpath(const std::string& path);

}  // namespace dist
