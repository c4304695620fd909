// verify_release: a release checked against its (signed) record.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/file.h"
#include "common/io.h"
#include "dat/archive.h"
#include "dat/source.h"
#include "dist/fs/untrusted_dir.h"
#include "manifest/layout_paths.h"
#include "dist/fs/release_files.h"
#include "dist/inspect/release_ops.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;
using release_files::as_bytes;

namespace {

// Checks a release directory's files and gathers problems into out_.report. It holds references to
// the caller's report and progress callback, so it must not outlive them.
class ReleaseChecker {
 public:
  ReleaseChecker(const fs::path& dir, ReleaseVerifyReport& out, const ProgressFn& progress)
      : dir_(dir), out_(out), progress_(progress) {}

  void problem(std::string path, std::string what) { out_.report.problems.push_back({std::move(path), std::move(what)}); }

  // The folder is read as a hostile one (dist/fs/untrusted_dir.h): no link
  // out of it is followed, only regular files are read, none past one byte
  // beyond the size that names it.
  std::expected<dist_files::File, dist_files::Refusal> open(const std::string& path) {
    // The root is opened on first use and kept; if opening fails, nothing is kept and the next
    // call tries again.
    if (!root_) {
      auto root = dist_files::Root::open(dir_);
      if (!root) return std::unexpected(dist_files::Refusal{"cannot open " + dir_.string() + ": " + common::os_error_text(root.error())});
      root_.emplace(std::move(*root));
    }
    return root_->open_file(path);
  }

  // The SHA-256 of an open file of `size` recorded bytes, or nothing after a
  // problem; a longer file is not read (its size is the problem).
  std::optional<std::array<uint8_t, 32>> digest_of(const std::string& path, const dist_files::File& file, uint64_t size) {
    // A file longer than recorded has already been reported by the caller's size check, so no
    // second problem is added here.
    if (file.size() > size) return std::nullopt;
    uint64_t hashed = 0;
    // At most size + 1 bytes are hashed, one past the recorded size.
    auto digest = dist_files::sha256_prefix(file, size + 1, hashed);
    if (!digest) {
      problem(path, digest.error().what);
      return std::nullopt;
    }
    return *digest;
  }

  // The file at `path` has `size` bytes with this SHA-256; false after a problem.
  bool check_file(const std::string& path, uint64_t size, const std::string& sha256, std::string_view whose) {
    auto file = open(path);
    if (!file) {
      problem(path, file.error().what);
      return false;
    }
    bool ok = true;
    // A size mismatch does not stop the digest check, so one file can collect both problems.
    if (file->size() != size) {
      problem(path, fmt::format("size {}, {} says {}", file->size(), whose, size));
      ok = false;
    }
    const auto digest = digest_of(path, *file, size);
    if (!digest) return false;
    const std::string actual = manifest::hex_lower(*digest);
    if (actual != sha256) {
      problem(path, fmt::format("SHA-256 is {}, {} says {}", actual, whose, sha256));
      ok = false;
    }
    return ok;
  }

  // Every file the record names.
  bool check_record_files(const release::ReleaseRecord& r) {
    const std::string whose = fmt::format("release {}", r.id);
    // Each later check is written `check_file(...) && ok` so it runs even after an earlier
    // failure, and every file's problems are reported.
    bool ok = check_file(r.manifest.url, r.manifest.size, r.manifest.sha256, whose);
    ok = check_file(r.boot_pack.url, r.boot_pack.size, r.boot_pack.sha256, whose) && ok;
    for (const release::CatalogRef& c : r.catalogs) ok = check_file(c.url, c.size, c.sha256, whose) && ok;
    return ok;
  }

  // The live files at the root hold the current release's bytes.
  void check_live_files(const release::ReleaseRecord& r) {
    const std::string whose = fmt::format("the current release {}", r.id);
    // These results are ignored: a live file that differs is reported but does not stop the
    // whole-distribution check that follows in verify_release.
    check_file(std::string(paths::kManifestFile), r.manifest.size, r.manifest.sha256, whose);
    check_file(std::string(paths::kBootPackFile), r.boot_pack.size, r.boot_pack.sha256, whose);
    for (const release::CatalogRef& c : r.catalogs) {
      check_file(paths::catalog_path(manifest::namespace_slug(c.ns)), c.size, c.sha256, whose);
    }
  }

  // Every shard of an older release, by size and digest.
  void check_shards(const ReleaseView& view) {
    std::set<std::string> checked;
    std::set<std::string> namespaces;
    uint64_t done = 0;
    uint64_t bytes_done = 0;
    // done counts every entry, including ones whose shard was already checked, so progress runs up
    // to view.entries.size().
    for (const auto& [key, entry] : view.entries) {
      namespaces.insert(key.first);
      ++done;
      // Several records may share one shard; its file is opened and hashed only for the first of
      // them.
      if (!checked.insert(entry.shard).second) continue;
      auto file = open(entry.shard);
      const std::string record = manifest::format_shard_key(key.first, key.second);
      if (!file) {
        problem(entry.shard, fmt::format("{} (record {})", file.error().what, record));
        continue;
      }
      // Each shard adds at most its recorded size to the bytes done.
      bytes_done += std::min(file->size(), entry.size);
      if (file->size() != entry.size) problem(entry.shard, fmt::format("size {}, {} says {}", file->size(), record, entry.size));
      const auto digest = digest_of(entry.shard, *file, entry.size);
      if (!digest) continue;
      // A flat shard is named by its whole digest; a catalog shard by its first half.
      const std::string expected = view.flat ? fs::path(entry.shard).stem().string() : manifest::hex_lower(entry.digest);
      // Only as many digits as expected are compared: 32 for a catalog shard, whose recorded
      // prefix is 16 bytes, or the whole file stem for a flat shard.
      const std::string actual = manifest::hex_lower(*digest).substr(0, expected.size());
      if (actual != expected) problem(entry.shard, fmt::format("content SHA-256 begins {}, expected {}", actual, expected));
      // Progress is reported only for a shard that opened and hashed; repeats of a shard and
      // failures skip it.
      if (progress_) progress_(Progress{kPhaseVerify, done, view.entries.size(), bytes_done});
    }
    out_.report.record_count = view.entries.size();
    out_.report.shard_count = checked.size();
    out_.report.namespace_count = namespaces.size();
    // The counts the release record states are compared with what its manifest actually lists and
    // reaches.
    if (view.record && view.record->record_count != view.entries.size()) {
      problem(view.record->manifest.url, fmt::format("lists {} records, release.json says {}", view.entries.size(),
                                                     view.record->record_count));
    }
    if (view.record && view.record->shard_count != checked.size()) {
      problem(view.record->manifest.url, fmt::format("reaches {} shard files, release.json says {}", checked.size(),
                                                     view.record->shard_count));
    }
    // The boot pack is read through the open root when a shard was opened, otherwise straight from
    // the directory path, with boot_size as the limit.
    auto bytes = root_ ? dist_files::read_whole(*root_, view.boot_path, view.boot_size)
                       : dist_files::read_whole(dir_, view.boot_path, view.boot_size);
    if (!bytes) {
      problem(view.boot_path, bytes.error().what);
      return;
    }
    auto reader = dat::QraReader::from_source(std::make_unique<dat::MemorySource>(std::move(*bytes)));
    if (!reader) {
      problem(view.boot_path, "does not open as a packed archive: " + reader.error().to_string());
    } else {
      // Only the archive header's entry count is taken into the report.
      out_.report.boot_record_count = reader->header().entry_count;
    }
  }

 private:
  fs::path dir_;
  std::optional<dist_files::Root> root_;
  ReleaseVerifyReport& out_;
  const ProgressFn& progress_;
};

}  // namespace

ReleaseVerifyReport verify_release(const fs::path& dir, const ReleaseVerifyOptions& options,
                                   const ProgressFn& progress) {
  ReleaseVerifyReport out;
  ReleaseChecker check(dir, out, progress);
  // A trust key, when given, makes a valid signature mandatory below.
  const release::PublicKey* key = options.trust ? &*options.trust : nullptr;

  auto current = read_current_release(dir, key);
  // Without a requested id, a failure to read the current record ends the check; with one, the
  // current record only decides out.current, so its failure is tolerated.
  if (!current && !options.release_id) {
    const Error& error = current.error();
    check.problem(error.path().empty() ? std::string(paths::kReleaseFile) : error.path(), error.what());
    return out;
  }
  std::optional<LoadedRecord> loaded;
  if (options.release_id) {
    auto by_id = read_release(dir, *options.release_id);
    if (!by_id) {
      check.problem(paths::release_path(*options.release_id, paths::kReleaseFile), by_id.error().message());
      return out;
    }
    loaded = std::move(*by_id);
    // The requested release is current only when a current record was read and names the same id.
    out.current = current && *current && (*current)->record.id == loaded->record.id;
  } else {
    // current holds an optional record here; an empty one means the release file is absent.
    if (!*current) {
      check.problem(std::string(paths::kReleaseFile), "missing (the distribution has no release record)");
      return out;
    }
    loaded = std::move(**current);
    out.current = true;
  }
  const release::ReleaseRecord& record = loaded->record;
  out.id = record.id;
  // Any layout string other than "flat" is treated as the catalog layout.
  out.report.layout = record.layout == "flat" ? DistributionLayout::Flat : DistributionLayout::Catalog;

  if (key != nullptr) {
    if (!loaded->signature) {
      check.problem(loaded->signature_path, "missing (a signature by the trusted key is required)");
      return out;
    }
    // The signature is checked over loaded->bytes, the record as read.
    auto comment = release::verify(*key, as_bytes(loaded->bytes), *loaded->signature);
    if (!comment) {
      check.problem(loaded->signature_path, fmt::format("{} does not verify: {}", loaded->path, comment.error().message()));
      return out;
    }
    // A valid signature must also carry the trusted comment derived from this record; otherwise it
    // is refused.
    if (*comment != release::trusted_comment(record)) {
      check.problem(loaded->signature_path,
                    fmt::format("trusted comment \"{}\" does not name release {}", *comment, record.id));
      return out;
    }
    out.signature_ok = true;
  }

  // If any file the record names is wrong, neither the live files nor the shards are checked.
  if (!check.check_record_files(record)) return out;
  if (out.current) {
    check.check_live_files(record);
    VerifyReport whole = verify_distribution(dir, progress);
    // Problems found so far go ahead of the whole-distribution problems, and its report, counts
    // included, replaces out.report.
    whole.problems.insert(whole.problems.begin(), out.report.problems.begin(), out.report.problems.end());
    out.report = std::move(whole);
    return out;
  }
  // A release that is not current is checked through its own manifest and catalogs against the
  // shards they name.
  auto view = load_release_view(dir, record);
  if (!view) {
    check.problem(record.manifest.url, view.error().message());
    return out;
  }
  check.check_shards(*view);
  return out;
}

}  // namespace dist
