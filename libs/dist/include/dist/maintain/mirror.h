#pragma once
// Copying a whole distribution (read through the client library) into a
// local directory, verified file by file, with the shard tool's output rules:
// nothing written through a symbolic link, files that a manifest describes in
// place written aside and renamed, per-record links recreated from the
// catalogs, one syncfs, and manifest.json renamed into place last. Files
// already holding the right bytes are kept without a request, so a rerun
// resumes an interrupted mirror. Runs on the calling thread.
//
// Releases: the root release.json (and its signature) is copied once
// manifest.json is in place, as the shard tool writes it, and each release
// folder whole: its record and signature, its copies of the manifest, the
// catalogs and the boot pack (checked against the record), and every shard
// its records reach. A folder is assembled under ".<id>.tmp-<pid>" in
// releases/ and renamed into place complete; one already in place is
// checked file by file and mended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "client/distribution.h"
#include "client/release.h"
#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"

namespace dist {

inline constexpr const char* kPhaseMirror = "mirror";

struct MirrorSummary {
  const char* layout = "";
  uint64_t files = 0;    // shard files, catalogs and boot.qra the manifest reaches, and the
                         // release folders' boot packs and shards only older releases reach
  uint64_t fetched = 0;  // of them, fetched (the rest were already right)
  uint64_t bytes = 0;    // bytes fetched
  uint64_t links = 0;    // per-record links in place (catalog layout)
  uint64_t releases = 0; // release folders in place
};

// One release folder to copy.
struct MirrorFolder {
  client::FetchedRelease release;  // its record (bytes, signature) as releases/<id>/ holds it
  client::Distribution copies;     // opened on the folder's copies, pinned to the record
};

// What a mirror copies besides the live files.
struct MirrorReleases {
  std::optional<client::FetchedRelease> pointer;  // becomes release.json (and its signature)
  std::vector<MirrorFolder> folders;              // the pointer's folder first
  bool live_from_copies = false;  // the live files come from the pointer's folder (a kept release made current)
};

// The releases of `source` a mirror copies: the root record (or, with
// trust.release_id, that release's), its folder, and with `all` every older
// release reached through `previous` whose folder the source still has (the
// chain ends at the first one pruned). With trust.key every record's
// signature is checked. A source without release.json has none (unless a key
// or id requires one).
std::expected<MirrorReleases, client::ClientError> collect_releases(std::string_view source,
                                                                    const client::Options& options,
                                                                    const client::ReleaseTrust& trust, bool all);

// Every failure, one message each (a file that could not be fetched or
// written); the manifest is then not written.
std::expected<MirrorSummary, std::vector<std::string>> mirror_distribution(client::Distribution& dist,
                                                                           const std::filesystem::path& out_dir,
                                                                           const ProgressFn& progress = {},
                                                                           MirrorReleases* releases = nullptr);

}  // namespace dist
