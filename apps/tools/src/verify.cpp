/*
 * Checks a distribution against its own manifest and collects every problem into a report instead
 * of stopping at the first. Verifier reads manifest.json through a VerifySource and looks only at
 * its version first. It then parses the file as the flat or catalog layout and walks its records.
 * Shard files are read ahead in windows through digest_many, and each distinct file's verdict is
 * cached in files_, so a shared shard is read once. The boot archive is checked the same way in
 * both layouts. LocalSource serves a folder on disk and also gives the Verifier a root for
 * checking links.
 */
#include "verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <unordered_map>

#include "common/budget.h"
#include "common/io.h"
#include "common/parallel.h"
#include "dist_files.h"
#include "dat/archive.h"
#include "dat/utils.h"
#include "manifest/catalog.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"
#include "manifest/v2.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

namespace paths = manifest::paths;

constexpr std::string_view kManifestPath = paths::kManifestFile;

// The most verify reads of one file into memory (manifest, catalog, boot
// pack); shards are hashed piece by piece.
constexpr uint64_t kMaxInMemory = uint64_t{1} << 30;

// ENOENT reads as "missing"; any other errno reads as "cannot be read:" followed by its system
// text.
std::string describe_read_failure(int err) {
  if (err == ENOENT) return "missing";
  return "cannot be read: " + common::os_error_text(err);
}

// Requires the exact length and only 0-9 and a-f, so "AB" or a 63-digit text both fail.
bool is_lower_hex(std::string_view text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A manifest-supplied relative path that stays inside the directory. Looser
// than paths::is_safe_relative_path on purpose: "." and empty components name
// nothing outside, and verify has always accepted them.
bool is_contained(std::string_view path) {
  // "a/./b" passes, while "/a", "" and "a/../b" do not.
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

// A local distribution folder, treated as untrusted: every path is resolved
// beneath it (dist_files.h), only regular files are read, at most
// kMaxInMemory bytes of a file into memory, and a shard no further than one
// byte past its recorded size.
class LocalSource final : public VerifySource {
 public:
  // A root that fails to open does not throw; its errno is kept, and every later read or digest
  // reports it.
  LocalSource(fs::path dir, unsigned jobs) : dir_(std::move(dir)), jobs_(jobs) {
    auto root = dist_files::Root::open(dir_);
    if (root) {
      root_.emplace(std::move(*root));
    } else {
      root_error_ = root.error();
    }
  }

  std::expected<std::vector<uint8_t>, std::string> read(const std::string& path) override {
    if (!root_) return std::unexpected(describe_read_failure(root_error_));
    auto file = root_->open_file(path);
    if (!file) return std::unexpected(file.error().what);
    // The size check comes before reading, so an oversized file costs no memory.
    if (file->size() > kMaxInMemory) {
      return std::unexpected(
          fmt::format("is {} bytes, more than the {} bytes verify reads into memory", file->size(), kMaxInMemory));
    }
    auto bytes = dist_files::read_prefix(*file, file->size());
    if (!bytes) return std::unexpected(bytes.error().what);
    return std::move(*bytes);
  }

  void digest_many(std::span<const std::string> paths, std::span<const uint64_t> recorded,
                   const std::function<void(size_t, std::expected<FileDigest, std::string>)>& done) override {
    // Read and hashed on jobs_ threads, each into its own slot; handed on in
    // index order on the calling thread.
    std::vector<std::expected<FileDigest, std::string>> results(paths.size());
    (void)common::for_each_index<int>(jobs_, paths.size(), [&](size_t i) -> std::expected<void, int> {
      // A path beyond the end of recorded is digested as if its size were 0, with a limit of one
      // byte.
      results[i] = digest(paths[i], i < recorded.size() ? recorded[i] : 0);
      return {};
    });
    // Results are handed on only after every thread has finished, in index order on the calling
    // thread, so done needs no locking.
    for (size_t i = 0; i < paths.size(); ++i) done(i, std::move(results[i]));
  }

  std::optional<fs::path> local_dir() const override { return dir_; }

 private:
  std::expected<FileDigest, std::string> digest(const std::string& path, uint64_t recorded) {
    if (!root_) return std::unexpected(describe_read_failure(root_error_));
    auto file = root_->open_file(path);
    if (!file) return std::unexpected(file.error().what);
    // The limit is one past the recorded size, so a file slightly too long is still hashed and its
    // real length shows up. For example, recorded 100 gives a limit of 101: a 101-byte file is
    // hashed, while a 5000-byte file is reported by size only. UINT64_MAX is kept as it is so that
    // adding one cannot overflow.
    const uint64_t limit = recorded == UINT64_MAX ? recorded : recorded + 1;
    if (file->size() > limit) return FileDigest{file->size(), {}, false};
    uint64_t hashed = 0;
    auto sha = dist_files::sha256_prefix(*file, limit, hashed);
    if (!sha) return std::unexpected(sha.error().what);
    // The size reported is the number of bytes hashed, which is at most limit.
    return FileDigest{hashed, *sha, true};
  }

  fs::path dir_;
  unsigned jobs_;
  std::optional<dist_files::Root> root_;
  int root_error_ = 0;
};

// Reads and checks each distinct file once; later calls return the verdict.
struct ShardFileInfo {
  // True when the source returned a digest; otherwise failure holds the reason.
  bool present = false;
  uint64_t size = 0;
  // All 32 bytes; the catalog layout compares only the first 16.
  std::array<uint8_t, 32> digest{};
  bool hashed = false;  // false when too long to be worth reading
  std::string failure;  // why it could not be read, when not present
  bool used = false;    // reached by a record already (its failure reported)
};

// Shard files are read ahead in windows of this many records, so that a
// source that fetches concurrently has enough to work on.
constexpr size_t kReadAhead = 512;

// Used for one run: run() moves report_ out, so the object is spent afterwards. Problems are
// appended as they are found, and progress ticks once per record.
class Verifier {
 public:
  // Without a local folder root_ stays empty and the link checks are skipped.
  Verifier(VerifySource& source, const ProgressFn& progress) : source_(source), progress_(progress) {
    // Links are examined beneath the local folder only.
    if (const auto dir = source.local_dir()) {
      if (auto root = dist_files::Root::open(*dir)) root_.emplace(std::move(*root));
    }
  }

  VerifyReport run() {
    auto text = source_.read(std::string(kManifestPath));
    if (!text) {
      problem(kManifestPath, text.error());
      return std::move(report_);
    }
    const std::string_view json(reinterpret_cast<const char*>(text->data()), text->size());
    // A missing or non-numeric version has already been recorded as a problem by peek_version.
    const auto version = peek_version(json);
    if (!version) return std::move(report_);
    if (*version == 1) {
      auto parsed = manifest::parse_manifest(json);
      if (!parsed) {
        problem(kManifestPath, "does not parse as a flat manifest: " + parsed.error().to_string());
        return std::move(report_);
      }
      report_.layout = DistributionLayout::Flat;
      verify_flat(*parsed);
    } else if (*version == 2) {
      auto parsed = manifest::parse_manifest_v2(json);
      if (!parsed) {
        problem(kManifestPath, "does not parse as a catalog manifest: " + parsed.error().to_string());
        return std::move(report_);
      }
      report_.layout = DistributionLayout::Catalog;
      verify_catalog(*parsed);
    } else {
      problem(kManifestPath, fmt::format("unsupported manifest version {}", *version));
    }
    return std::move(report_);
  }

 private:
  void problem(std::string_view path, std::string what) { report_.problems.push_back({std::string(path), std::move(what)}); }

  // Each call counts one record; bytes_done_ grows by the file size, which is 0 for records not
  // checked against a file.
  void tick(uint64_t bytes) {
    ++records_done_;
    bytes_done_ += bytes;
    if (progress_) progress_(Progress{kPhaseVerify, records_done_, records_total_, bytes_done_});
  }

  // The callback keeps the root and, at depth 1, only the key "version" and scalar values, while
  // nested objects and arrays are dropped whole. For {"version":2,"shards":{...}} the built
  // document is {"version":2}. A root that is not an object keeps no members and is reported as
  // such.
  std::optional<uint64_t> peek_version(std::string_view json) {
    try {
      // Only the top-level `version` is kept; everything else is parsed
      // (syntax errors are found) but not built.
      bool root_is_object = false;
      const auto keep = [&root_is_object](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (depth == 0) {
          if (event == Event::object_start) root_is_object = true;
          return true;
        }
        if (depth > 1 || event == Event::object_start || event == Event::array_start) return false;
        if (event == Event::key) return parsed == "version";
        return root_is_object;
      };
      const auto doc = nlohmann::json::parse(json, keep);
      if (!doc.is_object()) {
        problem(kManifestPath, "is not a JSON object");
        return std::nullopt;
      }
      const auto it = doc.find("version");
      // A float such as 2.0 or a negative number is not unsigned and is refused here.
      if (it == doc.end() || !it->is_number_unsigned()) {
        problem(kManifestPath, "has no unsigned integer `version`");
        return std::nullopt;
      }
      return it->get<uint64_t>();
    } catch (const nlohmann::json::exception& e) {
      problem(kManifestPath, std::string("is not valid JSON: ") + e.what());
      return std::nullopt;
    }
  }

  // Reads the files of `paths` not read yet (through the source, concurrently
  // where it can).
  void read_ahead(std::vector<std::string>& paths, std::vector<uint64_t>& recorded) {
    std::vector<std::string> wanted;
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < paths.size(); ++i) {
      // try_emplace marks each path as seen before it is read. A path repeated in this window, or
      // read in an earlier one, is therefore requested once. The paths are moved out and both
      // inputs are cleared.
      if (files_.try_emplace(paths[i]).second) {
        wanted.push_back(std::move(paths[i]));
        sizes.push_back(recorded[i]);
      }
    }
    paths.clear();
    recorded.clear();
    source_.digest_many(wanted, sizes, [&](size_t i, std::expected<FileDigest, std::string> result) {
      ShardFileInfo& info = files_[wanted[i]];
      // A failed read leaves present false and keeps the reason for shard_file to report.
      if (!result) {
        info.failure = std::move(result.error());
        return;
      }
      info.present = true;
      info.size = result->size;
      info.digest = result->sha256;
      info.hashed = result->hashed;
    });
  }

  bool used(const std::string& rel) const {
    const auto it = files_.find(rel);
    return it != files_.end() && it->second.used;
  }

  // The verdict on one shard file; its read failure is reported when a
  // record first reaches it.
  const ShardFileInfo& shard_file(const std::string& rel, uint64_t recorded) {
    // A path no window has read yet is read on its own.
    if (!files_.contains(rel)) {
      std::vector<std::string> one{rel};
      std::vector<uint64_t> size{recorded};
      read_ahead(one, size);
    }
    ShardFileInfo& info = files_[rel];
    // The read failure is reported only for the first record that reaches the file, however many
    // records share it.
    if (!info.used) {
      info.used = true;
      if (!info.present) problem(rel, info.failure);
    }
    return info;
  }

  // ---- flat layout ----

  void verify_flat(const manifest::Manifest& m) {
    // The total is known up front: one tick per manifest entry, entries skipped below included.
    records_total_ = m.shards.size();
    std::set<std::string> namespaces;
    std::set<std::string> content_reported;
    auto ahead = m.shards.begin();
    size_t position = 0;
    for (const auto& [key, entry] : m.shards) {
      // Every 512th record reads ahead the next 512 entries. Entries with a malformed digest or an
      // unexpected url are left out of the window, and they are later skipped before any file
      // access.
      if (position++ % kReadAhead == 0) {
        std::vector<std::string> paths;
        std::vector<uint64_t> sizes;
        for (size_t n = 0; n < kReadAhead && ahead != m.shards.end(); ++n, ++ahead) {
          const manifest::ShardEntry& e = ahead->second;
          if (is_lower_hex(e.sha256, 64) && e.url == paths::flat_shard_path(e.sha256)) {
            paths.push_back(e.url);
            sizes.push_back(e.size);
          }
        }
        read_ahead(paths, sizes);
      }
      auto parsed = manifest::parse_shard_key(key);
      if (!parsed) {
        problem(kManifestPath, fmt::format("invalid shard key \"{}\"", key));
      } else {
        namespaces.insert(parsed->ns);
      }
      if (!is_lower_hex(entry.sha256, 64)) {
        problem(kManifestPath, fmt::format("{}: sha256 \"{}\" is not 64 lowercase hex digits", key, entry.sha256));
        tick(0);
        continue;
      }
      const std::string expected_url = paths::flat_shard_path(entry.sha256);
      if (entry.url != expected_url) {
        problem(kManifestPath, fmt::format("{}: url \"{}\", expected \"{}\"", key, entry.url, expected_url));
        tick(0);
        continue;
      }
      // shard_count counts distinct files because first_use is taken before shard_file marks the
      // file used.
      const bool first_use = !used(entry.url);
      const ShardFileInfo& file = shard_file(entry.url, entry.size);
      if (first_use) ++report_.shard_count;
      if (file.present) {
        if (file.size != entry.size) {
          problem(entry.url, fmt::format("size {}, manifest says {} for {}", file.size, entry.size, key));
        }
        const std::string actual = manifest::hex_lower(file.digest);
        // A content mismatch is reported once per file, while a size mismatch is reported for
        // every record that lists the file.
        if (file.hashed && actual != entry.sha256 && content_reported.insert(entry.url).second) {
          problem(entry.url, fmt::format("content SHA-256 is {}, its name and the manifest say {}", actual, entry.sha256));
        }
      }
      // A missing file ticks with size 0.
      tick(file.size);
    }
    report_.record_count = m.shards.size();
    report_.namespace_count = namespaces.size();

    // Only an intact boot pack, with matching size and digest, yields a reader; otherwise the
    // covers are not checked.
    auto reader = verify_boot(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
    if (!reader) return;
    const std::string& boot = m.boot_pack.url;
    if (reader->header().entry_count != m.boot_pack.covers.size()) {
      problem(boot, fmt::format("holds {} records, covers lists {}", reader->header().entry_count,
                                m.boot_pack.covers.size()));
    }
    for (const std::string& key : m.boot_pack.covers) {
      auto parsed = manifest::parse_shard_key(key);
      if (!parsed) {
        problem(kManifestPath, fmt::format("boot_pack covers invalid shard key \"{}\"", key));
        continue;
      }
      auto body = reader->get_file_in_namespace(parsed->ns, parsed->file_id);
      if (!body) {
        problem(boot, fmt::format("covered record {}: {}", key, body.error().to_string()));
        continue;
      }
      // An empty record is only wrong when the record itself is not empty.
      const auto listed = m.shards.find(key);
      // A covered record listed with size 0 may be empty; one listed with size 12, or not listed
      // at all, may not.
      if (body->empty() && (listed == m.shards.end() || listed->second.size != 0)) {
        problem(boot, fmt::format("covered record {} is empty", key));
      }
      // The reader charges each body to boot_budget_, and releasing it here keeps at most one body
      // counted at a time.
      boot_budget_.release(body->size());
    }
  }

  // ---- catalog layout ----

  void verify_catalog(const manifest::ManifestV2& m) {
    // An unsupported catalog version stops all catalog checks, the boot pack included.
    if (m.catalog_version != manifest::CATALOG_FORMAT_VERSION) {
      problem(kManifestPath, fmt::format("catalog_version {} is not supported (expected {})", m.catalog_version,
                                         manifest::CATALOG_FORMAT_VERSION));
      return;
    }
    // Without a template in the manifest, the tool's default catalog path is used.
    const std::string catalog_template = m.catalog_url_template.value_or(std::string(paths::kCatalogUrlTemplate));
    for (size_t i = 1; i < m.namespaces.size(); ++i) {
      // Each out-of-order pair is reported, and a repeated name counts as out of order.
      if (!(m.namespaces[i - 1] < m.namespaces[i])) {
        problem(kManifestPath, fmt::format("namespaces are not strictly ascending at \"{}\"", m.namespaces[i]));
      }
    }
    report_.namespace_count = m.namespaces.size();

    // Decode every catalog first, so the progress display knows the total.
    std::vector<manifest::NamespaceCatalog> catalogs;
    for (const std::string& ns : m.namespaces) {
      const std::string slug = manifest::namespace_slug(ns);
      const std::string path = paths::expand_catalog_template(catalog_template, slug);
      if (!is_contained(path)) {
        problem(kManifestPath, fmt::format("catalog path \"{}\" of namespace \"{}\" leads outside the directory", path, ns));
        continue;
      }
      auto bytes = source_.read(path);
      if (!bytes) {
        problem(path, fmt::format("catalog of namespace \"{}\" {}", ns, bytes.error()));
        continue;
      }
      auto catalog = manifest::NamespaceCatalog::read_from(*bytes, ns);
      if (!catalog) {
        problem(path, "does not decode: " + catalog.error().to_string());
        continue;
      }
      const auto& entries = catalog->entries();
      for (size_t i = 1; i < entries.size(); ++i) {
        // Only the first out-of-order file id of a catalog is reported.
        if (entries[i].file_id <= entries[i - 1].file_id) {
          problem(path, fmt::format("file ids not strictly ascending at entry {} (0x{:08X} after 0x{:08X})", i,
                                    entries[i].file_id, entries[i - 1].file_id));
          break;
        }
      }
      // The progress total sums the entries of every decoded catalog; catalogs that failed add
      // none.
      records_total_ += entries.size();
      catalogs.push_back(std::move(*catalog));
    }

    for (const auto& catalog : catalogs) {
      const std::string slug = manifest::namespace_slug(catalog.ns());
      const auto& entries = catalog.entries();
      for (size_t i = 0; i < entries.size(); ++i) {
        // Windows restart at each catalog, so a catalog's last window may hold fewer than 512
        // entries. Paths leading outside the directory are not read.
        if (i % kReadAhead == 0) {
          std::vector<std::string> paths;
          std::vector<uint64_t> sizes;
          for (size_t j = i; j < std::min(entries.size(), i + kReadAhead); ++j) {
            const std::string path = shard_path(m.shard_url_template, entries[j]);
            if (!is_contained(path)) continue;
            paths.push_back(path);
            sizes.push_back(entries[j].size);
          }
          read_ahead(paths, sizes);
        }
        verify_catalog_entry(m.shard_url_template, catalog.ns(), slug, entries[i]);
      }
    }

    verify_boot(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
  }

  // Expands the shard template with the entry's 16-byte prefix in lowercase hex.
  static std::string shard_path(const std::string& shard_template, const manifest::CatalogEntry& entry) {
    const std::string h = manifest::hex_lower(entry.sha256_prefix);
    return paths::expand_shard_template(shard_template, h);
  }

  void verify_catalog_entry(const std::string& shard_template, const std::string& ns, const std::string& slug,
                            const manifest::CatalogEntry& entry) {
    ++report_.record_count;
    const std::string key = manifest::format_shard_key(ns, entry.file_id);
    const std::string h = manifest::hex_lower(entry.sha256_prefix);
    const std::string shard = paths::expand_shard_template(shard_template, h);
    // A template that leads outside fails the same way for every entry, so it is reported once and
    // each entry only ticks.
    if (!is_contained(shard)) {
      if (!template_reported_) {
        problem(kManifestPath, fmt::format("shard_url_template \"{}\" leads outside the directory", shard_template));
        template_reported_ = true;
      }
      tick(0);
      return;
    }

    const bool first_use = !used(shard);
    const ShardFileInfo& file = shard_file(shard, entry.size);
    if (first_use) ++report_.shard_count;
    if (file.present) {
      if (file.size != entry.size) {
        problem(shard, fmt::format("size {}, catalog says {} for {}", file.size, entry.size, key));
      }
      // Only the first 16 digest bytes are compared, because the catalog keeps only those.
      if (file.hashed && !std::equal(entry.sha256_prefix.begin(), entry.sha256_prefix.end(), file.digest.begin()) &&
          content_reported_.insert(shard).second) {
        problem(shard, fmt::format("content SHA-256 begins {}, its name and catalog entry say {}",
                                   manifest::hex_lower(std::span(file.digest).first<16>()), h));
      }
    }

    // Links are checked even when the shard file is missing, since a link can be wrong on its own.
    if (root_) verify_link(slug, entry.file_id, paths::link_target(h), shard, file);
    tick(file.size);
  }

  void verify_link(const std::string& slug, uint32_t file_id, const std::string& expected_target,
                   const std::string& shard_path, const ShardFileInfo& shard) {
    // Counted for every link examined, whether or not it has problems.
    ++report_.link_count;
    const std::string link = paths::link_path(slug, file_id);
    std::string target;
    // The link is examined without being followed, and its text comes back in target.
    auto lst = root_->stat_link(link, &target);
    if (!lst) {
      problem(link, lst.error().missing ? std::string("link missing") : lst.error().what);
      return;
    }
    // Anything else at the link path, such as a regular file or a directory, is reported and not
    // examined further.
    if (!S_ISLNK(lst->st_mode)) {
      problem(link, "is not a symbolic link");
      return;
    }
    if (target != expected_target) {
      problem(link, fmt::format("link target \"{}\", expected \"{}\"", target, expected_target));
      return;
    }
    // Followed beneath the folder only: a link loop or a way out through a
    // linked folder is reported, not taken.
    auto via_link = root_->stat_following(link);
    if (!via_link) {
      problem(link, fmt::format("dangling link: target \"{}\" {}", target,
                                via_link.error().missing ? std::string("does not exist") : via_link.error().what));
      return;
    }
    if (!shard.present) return;
    auto direct = root_->stat_following(shard_path);
    // The same device and inode mean the link reaches the very file the shard path names. A failed
    // direct stat reports nothing here.
    if (direct && (direct->st_dev != via_link->st_dev || direct->st_ino != via_link->st_ino)) {
      problem(link, fmt::format("resolves to a different file than {}", shard_path));
    }
  }

  // ---- boot archive, both layouts ----

  std::optional<dat::QraReader> verify_boot(const std::string& url, uint64_t size, const std::string& sha256) {
    if (!is_contained(url)) {
      problem(kManifestPath, fmt::format("boot_pack url \"{}\" leads outside the directory", url));
      return std::nullopt;
    }
    auto bytes = source_.read(url);
    if (!bytes) {
      problem(url, bytes.error());
      return std::nullopt;
    }
    bool intact = true;
    // Size and digest mismatches are both reported, and the archive is still opened so that
    // boot_record_count gets filled.
    if (bytes->size() != size) {
      problem(url, fmt::format("size {}, manifest says {}", bytes->size(), size));
      intact = false;
    }
    const std::string actual = manifest::sha256_hex(*bytes);
    if (actual != sha256) {
      problem(url, fmt::format("SHA-256 is {}, manifest says {}", actual, sha256));
      intact = false;
    }
    auto reader = dat::QraReader::from_source(std::make_unique<dat::MemorySource>(std::move(*bytes)));
    if (!reader) {
      problem(url, "does not open as a packed archive: " + reader.error().to_string());
      return std::nullopt;
    }
    report_.boot_record_count = reader->header().entry_count;
    // A damaged archive yields no reader, so its covered records are not checked.
    if (!intact) return std::nullopt;
    // A small record may decompress to gigabytes: the bodies checked are
    // charged to a budget, one at a time.
    reader->set_memory_budget(&boot_budget_);
    return std::move(*reader);
  }

  VerifySource& source_;
  const ProgressFn& progress_;
  std::optional<dist_files::Root> root_;  // the local directory, for the link checks
  // The budget is capped at kMaxInMemory, 1 GiB, even when the default is larger.
  common::MemoryBudget boot_budget_{std::min(common::default_memory_budget(), kMaxInMemory)};
  VerifyReport report_;
  // One verdict per distinct shard path, shared by every record that reaches it.
  std::unordered_map<std::string, ShardFileInfo> files_;
  // Used by the catalog layout only; the flat layout keeps its own set in verify_flat.
  std::set<std::string> content_reported_;
  bool template_reported_ = false;
  uint64_t records_done_ = 0;
  uint64_t records_total_ = 0;
  uint64_t bytes_done_ = 0;
};

}  // namespace

// Verifies a folder on disk, digesting shards on jobs threads.
VerifyReport verify_distribution(const fs::path& dir, const ProgressFn& progress, unsigned jobs) {
  LocalSource source(dir, jobs);
  return Verifier(source, progress).run();
}

// Verifies any other source; the link checks run only if it names a local directory.
VerifyReport verify_distribution(VerifySource& source, const ProgressFn& progress) {
  return Verifier(source, progress).run();
}

}  // namespace tools
