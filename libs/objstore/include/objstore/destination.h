#pragma once
// Where a distribution is published: an S3 bucket (and prefix), or a local
// folder. Both hold named files ("shards/ab/ab01….bin", "manifest.json"),
// names being safe relative paths below the destination's root.
//
//   auto dest = objstore::open_destination("s3://dist/game", {.jobs = 8});
//   auto present = (*dest)->list("shards/");
//   (*dest)->put(files, [&](size_t i, objstore::StoreResult<objstore::PutOutcome> r) { ... });
//
// DEST forms (parse_destination): `s3://BUCKET[/PREFIX]`, `file:///PATH`
// (or `file://localhost/PATH`), or a plain path. Anything else is
// BadDestination with a one-line reason.
//
// A local folder is written without ever following a symbolic link below its
// root: every folder on the way is opened from its parent's descriptor with
// O_NOFOLLOW, and a link where a folder or a file is expected is refused
// (LocalFs with that path), so nothing is written outside the root. A file is
// written under a temporary name (".objstore-tmp-…" in its folder), flushed
// to disk, then moved to its name: create-only without replacing anything
// (renameat2 RENAME_NOREPLACE, or link(2) where the file system lacks it),
// replace with rename(2), which swaps the name and never writes into the
// file it replaces. Its bytes are copied from the source, so it never shares
// a hard link with the source (nor with an older file of the same name).
// Temporary files are not listed. A listing holds regular files only.
//
// Threads: one Destination is used by one thread at a time. `put` and
// `remove` run up to `jobs` operations at once (S3) or one after another
// (a folder) and call `done` on the calling thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/error.h"
#include "objstore/s3.h"

namespace objstore {

struct DestinationSpec {
  enum class Kind { S3, Folder };
  Kind kind = Kind::Folder;
  std::string bucket;          // S3
  std::string prefix;          // S3: empty, or ending in '/'
  std::filesystem::path path;  // Folder
};

// Parses DEST without touching anything.
StoreResult<DestinationSpec> parse_destination(std::string_view text);

// Whether `name` is a safe relative name: non-empty, no leading or trailing
// '/', no empty, "." or ".." segment, no NUL, no backslash.
bool is_safe_name(std::string_view name);

struct Entry {
  std::string name;
  uint64_t size = 0;
  bool operator==(const Entry&) const = default;
};

enum class PutMode {
  CreateOnly,  // an existing file is left as it is (PutOutcome::Exists)
  Replace,     // an existing file is replaced whole
};

struct PutFile {
  std::string name;             // below the destination's root
  std::filesystem::path source;  // the local file whose bytes are put
  PutMode mode = PutMode::CreateOnly;
  std::string content_type = "application/octet-stream";  // S3 only
  std::string cache_control;                              // S3 only
};

struct DestinationOptions {
  std::string endpoint;  // S3: overrides AWS_ENDPOINT_URL
  Acl acl = Acl::Private;  // S3: the canned ACL of every PUT
  unsigned jobs = 8;
  double timeout_seconds = 30;
  unsigned retries = 4;
  // S3: the environment to read credentials from (tests); unset: the process's.
  std::optional<S3Config::Getenv> getenv;
};

class Destination {
 public:
  virtual ~Destination() = default;

  // "s3://bucket/prefix/" or the folder's path, for messages.
  virtual std::string describe() const = 0;

  // Every file whose name starts with `prefix` (all when empty), sorted by name.
  virtual StoreResult<std::vector<Entry>> list(std::string_view prefix = {}) = 0;

  using PutDone = std::function<void(size_t index, StoreResult<PutOutcome> result)>;
  virtual void put(std::span<const PutFile> files, const PutDone& done) = 0;

  // Removing a missing file succeeds.
  using RemoveDone = std::function<void(size_t index, StoreResult<void> result)>;
  virtual void remove(std::span<const std::string> names, const RemoveDone& done) = 0;
};

// Opens DEST: an S3 client for the bucket (nothing is requested yet), or the
// folder, created (with missing parents) when it does not exist.
StoreResult<std::unique_ptr<Destination>> open_destination(std::string_view dest, const DestinationOptions& options);
StoreResult<std::unique_ptr<Destination>> open_destination(const DestinationSpec& spec,
                                                           const DestinationOptions& options);

}  // namespace objstore
