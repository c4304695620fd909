#pragma once
// Releases of a distribution directory: the immutable release folders each
// shard run leaves (releases/<id>/), the root pointer release.json, their
// signatures, the lock that keeps shard and prune apart, and the reading of
// a release back into its records (for verify, diff and prune).
//
// Writing (write_release, after manifest.json is published): the release
// folder is assembled under a temporary name ".<id>.tmp-<pid>" inside
// releases/ (hard links to the just published manifest.json, boot.qra and
// catalogs, or copies where the file system refuses links; release.json;
// its signature), flushed, and renamed to <id>; only then is the root
// release.json replaced (temporary file renamed over it). So a reader sees
// the previous pointer, or a new one whose folder is complete. The files
// linked are never changed in place by later runs (every rewrite is a rename
// of a new file), so the links keep the release's bytes. An existing folder
// of the same id (a rerun that produced the same manifest bytes) is reused.
//
// The signature of the root release.json is replaced after the pointer; a run
// killed between the two renames leaves a new pointer beside the previous
// signature. The pointer's bytes equal its folder's release.json, whose
// signature always matches: readers fall back to it (read_current_release).
//
// Everything runs on the calling thread; errors are values (Error).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file.h"
#include "dist/error.h"
#include "dist/fs/lock.h"
#include "dist/shard/pipeline.h"
#include "manifest/manifest.h"
#include "manifest/v2.h"
#include "release/record.h"
#include "release/signing.h"

namespace dist {

struct WrittenRelease {
  release::ReleaseRecord record;
  bool created = false;  // false: the folder existed already (same manifest bytes)
};

// Writes releases/<id>/ for what the run published (`run`: the manifest,
// boot pack and catalogs now at the root of `dir`, linked into the folder,
// and their sizes and digests as the run wrote them) and points the root
// release.json at it, signing both records with `key` when
// given (the signature files beside them); without a key, a root signature
// left by an earlier signed run is removed, as it no longer matches.
std::expected<WrittenRelease, Error> write_release(const std::filesystem::path& dir, const PublishedRun& run,
                                                       const release::SecretKey* key);

// ---- reading ----

// A record and its exact bytes, and its signature file's text when present.
struct LoadedRecord {
  release::ReleaseRecord record;
  std::string bytes;
  std::optional<std::string> signature;
  std::string path;            // root-relative path of the record read
  std::string signature_path;  // root-relative path of the signature read
};

// Root release.json (absent: nullopt). Its signature is the root
// release.json.minisig, or, when `key` is given and that one does not verify,
// the signature in the release folder the pointer names (see above).
std::expected<std::optional<LoadedRecord>, Error> read_current_release(const std::filesystem::path& dir,
                                                                           const release::PublicKey* key = nullptr);
// releases/<id>/release.json; the id must have the shape of a release id.
std::expected<LoadedRecord, Error> read_release(const std::filesystem::path& dir, const std::string& id);
// The ids of the complete release folders under releases/ (temporary names
// skipped), ascending.
std::expected<std::vector<std::string>, Error> list_releases(const std::filesystem::path& dir);

// One record of a release: its body's digest prefix (the first 16 bytes of
// its SHA-256, what both layouts name a body by), size, and the root-relative
// path of its shard file.
struct ReleaseEntry {
  std::array<uint8_t, 16> digest{};
  uint64_t size = 0;
  std::string shard;
};
using ReleaseKey = std::pair<std::string, uint32_t>;  // (namespace label, file id)

// A release as readers need it: its identity and every record.
struct ReleaseView {
  std::string id;  // the record's, or computed from manifest.json when there is none
  std::string generated_at;
  bool flat = false;
  std::optional<release::ReleaseRecord> record;  // absent for the live manifest of a distribution without releases
  std::string manifest_path;                     // root-relative paths of the files read
  std::string boot_path;
  uint64_t boot_size = 0;
  std::string boot_sha256;
  std::vector<std::string> namespaces;           // catalog layout: as the manifest lists them
  std::map<std::string, std::string> catalog_paths;  // label -> root-relative path
  std::map<std::string, std::string> catalog_sha256;  // label -> SHA-256 of the catalog read
  std::map<ReleaseKey, ReleaseEntry> entries;
};

// The release a record describes: manifest, catalogs and boot pack read from
// the urls of the record (relative to `dir`).
std::expected<ReleaseView, Error> load_release_view(const std::filesystem::path& dir,
                                                        const release::ReleaseRecord& record);
// The live manifest.json at the root of `dir` and what it names.
std::expected<ReleaseView, Error> load_live_view(const std::filesystem::path& dir);

// The same two over any store of a distribution's files (a server, say):
// `read` returns the bytes of a root-relative path, or an error naming it.
using DistFileReader = std::function<std::expected<std::string, Error>(const std::string& path)>;
std::expected<ReleaseView, Error> load_release_view(const DistFileReader& read,
                                                        const release::ReleaseRecord& record);
std::expected<ReleaseView, Error> load_live_view(const DistFileReader& read);

}  // namespace dist
