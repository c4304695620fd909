#pragma once
// What can be done with the releases of a distribution directory (see
// release_records.h): verify one against its record (and a trusted key),
// compare two, and prune the old ones.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"
#include "dist/error.h"
#include "release/signing.h"
#include "dist/shard/release_records.h"
#include "dist/inspect/verify.h"

namespace dist {

// ---- verify ----

struct ReleaseVerifyOptions {
  std::optional<release::PublicKey> trust;  // the record must carry a valid signature by this key
  std::optional<std::string> release_id;    // a kept release instead of the current one
};

struct ReleaseVerifyReport {
  std::string id;          // the release checked, when its record was read
  bool current = false;    // it is the one release.json points at
  bool signature_ok = false;
  VerifyReport report;     // counts and every problem, paths relative to the directory
};

// Reads the record (release.json, or releases/<id>/release.json), checks its
// signature when a key is trusted (nothing else is checked when it fails),
// then every file the record names against its size and SHA-256, and the
// release's shards through its manifest and catalogs. For the current
// release the live manifest.json, boot.qra and catalogs must also hold the
// record's bytes, and the whole distribution is verified as verify_distribution
// does (links included). An older release has no links of its own; its
// shards are checked by size and digest.
ReleaseVerifyReport verify_release(const std::filesystem::path& dir, const ReleaseVerifyOptions& options,
                                   const ProgressFn& progress = {});

// ---- diff ----

// A diff operand: a distribution directory (its current release, or its live
// manifest when it has no release.json) or a release folder DIR/releases/<id>.
std::expected<ReleaseView, Error> open_release_operand(const std::filesystem::path& operand);

struct DiffCounts {
  uint64_t added = 0;
  uint64_t removed = 0;
  uint64_t changed = 0;
  uint64_t unchanged = 0;
};

struct ReleaseDiff {
  std::map<std::string, DiffCounts> namespaces;  // by label, every label of either side
  uint64_t download_files = 0;  // distinct bodies NEW reaches and OLD does not
  uint64_t download_bytes = 0;
  bool boot_changed = false;
  uint64_t old_boot_size = 0;
  uint64_t new_boot_size = 0;
  std::vector<std::string> added;  // shard keys, ascending (bytewise)
  std::vector<std::string> removed;
  std::vector<std::string> changed;
};

// Record by record, by key; bodies compared by digest prefix, so the two may
// be of different layouts.
ReleaseDiff diff_releases(const ReleaseView& old_release, const ReleaseView& new_release);

// ---- prune ----

struct PruneOptions {
  uint32_t keep = 1;  // the current release and keep - 1 newest others; at least 1
  bool dry_run = false;
  int64_t now = 0;  // seconds since 1970, for the age of temporary files; 0: the system clock
};

struct PruneResult {
  std::vector<std::string> kept;              // release ids, current first
  std::vector<std::string> removed_releases;  // ids
  std::vector<std::string> removed;           // root-relative paths in removal order; folders end in "/"
  uint64_t files = 0;  // regular files removed (those inside removed folders included)
  uint64_t links = 0;  // symbolic links removed
  uint64_t bytes = 0;  // sizes of the regular files removed
};

// Takes the distribution lock, then removes (or with dry_run only lists), in
// this order: release folders beyond the ones kept; shard files no kept
// release (nor the live manifest) reaches; per-record links whose records the
// current catalogs do not list; catalogs of namespaces the current release
// does not list; temporary files and folders of killed runs older than an
// hour, and release folders a killed prune had set aside. A directory without
// releases/ has one release, its live manifest.
std::expected<PruneResult, Error> prune_distribution(const std::filesystem::path& dir, const PruneOptions& options);

}  // namespace dist
