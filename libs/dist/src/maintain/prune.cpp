// prune_distribution: old releases and what only they reach, removed in an
// order that keeps the current release and every kept one whole at each step.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "common/file.h"
#include "common/hex.h"
#include "common/io.h"
#include "common/number.h"
#include "common/try.h"
#include "manifest/layout_paths.h"
#include "dist/inspect/release_ops.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

constexpr int64_t kTempAge = 3600;  // a temporary file younger than this may belong to a running writer

struct Entry {
  std::string name;
  struct stat st {};
};

// The entries of `path` (lstat), "." and ".." left out; empty when it is no directory.
std::vector<Entry> entries_of(const fs::path& path) {
  std::vector<Entry> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    Entry entry;
    entry.name = std::string(n);
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// "<hex>.bin" with `length` lowercase hex digits.
bool is_shard_name(std::string_view name, size_t length) {
  return name.ends_with(paths::kShardExtension) &&
         common::is_lower_hex(name.substr(0, name.size() - paths::kShardExtension.size()), length);
}

// "0x<ID8>.bin": the file id, or nothing.
std::optional<uint32_t> link_id(std::string_view name) {
  // Any hex number parses; only the exact name its id is linked under counts.
  const auto id = common::parse_number(name.substr(0, 10), UINT32_MAX);
  if (!id || paths::link_name(static_cast<uint32_t>(*id)) != name) return std::nullopt;
  return static_cast<uint32_t>(*id);
}


// A release folder a prune had set aside for removal: ".<id>.prune-<pid>".
// Only prune makes these, under the lock, so any found belongs to a killed one.
constexpr std::string_view kAsideMark = ".prune-";
bool is_aside_name(std::string_view name) { return name.starts_with('.') && name.find(kAsideMark) != std::string_view::npos; }

struct Removal {
  std::string path;  // root-relative; a folder ends in "/"
  bool folder = false;
  bool link = false;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Files and bytes below a folder (links counted as nothing).
void measure_folder(const fs::path& path, Removal& r) {
  for (const Entry& e : entries_of(path)) {
    if (S_ISDIR(e.st.st_mode)) {
      measure_folder(path / e.name, r);
    } else if (S_ISREG(e.st.st_mode)) {
      ++r.files;
      r.bytes += static_cast<uint64_t>(e.st.st_size);
    }
  }
}

int remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // never follows links: a link is removed, not its target
  return ec ? ec.value() : 0;
}

class Planner {
 public:
  Planner(const fs::path& dir, int64_t now) : dir_(dir), now_(now) {}

  void remove_file(const std::string& rel, const struct stat& st) {
    Removal r;
    r.path = rel;
    if (S_ISLNK(st.st_mode)) {
      r.link = true;
    } else {
      r.files = 1;
      r.bytes = static_cast<uint64_t>(st.st_size);
    }
    plan_.push_back(std::move(r));
  }

  void remove_folder(const std::string& rel) {
    Removal r;
    r.path = rel + "/";
    r.folder = true;
    measure_folder(dir_ / rel, r);
    plan_.push_back(std::move(r));
  }

  // Temporary leftovers directly in `rel` older than an hour.
  void temp_leftovers(const std::string& rel) {
    for (const Entry& e : entries_of(rel.empty() ? dir_ : dir_ / rel)) {
      if (!common::is_temp_name(e.name) || e.st.st_mtime > now_ - kTempAge) continue;
      const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (S_ISDIR(e.st.st_mode)) {
        remove_folder(path);
      } else {
        remove_file(path, e.st);
      }
    }
  }

  std::vector<Removal>& plan() { return plan_; }

 private:
  fs::path dir_;
  int64_t now_;
  std::vector<Removal> plan_;
};

}  // namespace

std::expected<PruneResult, Error> prune_distribution(const fs::path& dir, const PruneOptions& options) {
  if (options.keep < 1) return std::unexpected(Error::invalid("--keep must be at least 1"));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(Error::not_found(dir.string(), "not a directory"));
  auto lock = TRY(DistributionLock::acquire(dir));
  const int64_t now = options.now != 0 ? options.now
                                       : std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();

  // Which releases stay: the current one (the pointer's, or the live
  // manifest's when there is no pointer) and the keep - 1 newest others.
  auto current = TRY(read_current_release(dir));
  const std::vector<std::string> ids = TRY(list_releases(dir));
  if (current && !std::binary_search(ids.begin(), ids.end(), current->record.id)) {
    return std::unexpected(Error::corrupt(std::string(paths::kReleaseFile),
        fmt::format("names the release {}, whose folder is missing; nothing removed", current->record.id)));
  }
  std::optional<ReleaseView> live;
  if (fs::exists(fs::symlink_status(dir / paths::kManifestFile, ec))) live = TRY(load_live_view(dir));
  if (!current && !live) {
    return std::unexpected(
        Error::not_found(dir.string(), "no release.json and no manifest.json; nothing to keep"));
  }
  const std::string current_id = current ? current->record.id : live->id;
  PruneResult result;
  result.kept.push_back(current_id);
  size_t others = 0;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (*it == current_id) continue;
    (others++ < options.keep - 1 ? result.kept : result.removed_releases).push_back(*it);
  }

  // What the kept releases and the live manifest reach.
  std::vector<ReleaseView> kept_views;
  const ReleaseView* current_view = nullptr;
  for (const std::string& id : result.kept) {
    if (!std::binary_search(ids.begin(), ids.end(), id)) continue;
    auto loaded = TRY(read_release(dir, id));
    kept_views.push_back(TRY(load_release_view(dir, loaded.record)));
  }
  if (!kept_views.empty() && kept_views.front().id == current_id) current_view = &kept_views.front();

  std::set<std::string> reached;
  for (const ReleaseView& v : kept_views) {
    for (const auto& [key, entry] : v.entries) reached.insert(entry.shard);
  }
  // The current catalogs: those of the current release and of the live manifest.
  std::set<std::string> slugs;
  std::set<std::pair<std::string, uint32_t>> linked;  // (slug, id)
  std::vector<const ReleaseView*> current_views;
  if (current_view != nullptr) current_views.push_back(current_view);
  if (live) {
    current_views.push_back(&*live);
    for (const auto& [key, entry] : live->entries) reached.insert(entry.shard);
  }
  for (const ReleaseView* v : current_views) {
    if (v->flat) continue;
    for (const std::string& ns : v->namespaces) slugs.insert(manifest::namespace_slug(ns));
    for (const auto& [key, entry] : v->entries) linked.emplace(manifest::namespace_slug(key.first), key.second);
  }

  Planner planner(dir, now);
  // 1. Release folders.
  for (const std::string& id : result.removed_releases) planner.remove_folder(paths::release_dir(id));
  // 2. Shards, 3. links.
  const std::string shards(paths::kShardsDir);
  std::vector<std::pair<std::string, struct stat>> links;
  for (const Entry& e : entries_of(dir / shards)) {
    const std::string rel = shards + "/" + e.name;
    if (S_ISREG(e.st.st_mode) && is_shard_name(e.name, 64)) {
      if (!reached.contains(rel)) planner.remove_file(rel, e.st);
    } else if (S_ISDIR(e.st.st_mode) && common::is_lower_hex(e.name, 2)) {
      for (const Entry& f : entries_of(dir / rel)) {
        const std::string frel = rel + "/" + f.name;
        if (S_ISREG(f.st.st_mode) && is_shard_name(f.name, 32) && f.name.starts_with(e.name) && !reached.contains(frel)) {
          planner.remove_file(frel, f.st);
        }
      }
    } else if (S_ISDIR(e.st.st_mode) && !common::is_temp_name(e.name)) {
      for (const Entry& f : entries_of(dir / rel)) {
        const auto id = link_id(f.name);
        if (S_ISLNK(f.st.st_mode) && id && !linked.contains({e.name, *id})) links.emplace_back(rel + "/" + f.name, f.st);
      }
    }
  }
  for (const auto& [rel, st] : links) planner.remove_file(rel, st);
  // 4. Catalogs of namespaces the current release does not list.
  const std::string catalogs(paths::kCatalogDir);
  for (const Entry& e : entries_of(dir / catalogs)) {
    if (!S_ISREG(e.st.st_mode) || common::is_temp_name(e.name) || !e.name.ends_with(paths::kShardExtension)) continue;
    const std::string slug = e.name.substr(0, e.name.size() - paths::kShardExtension.size());
    if (!slugs.contains(slug)) planner.remove_file(catalogs + "/" + e.name, e.st);
  }
  // 5. Temporary leftovers of killed runs.
  planner.temp_leftovers("");
  planner.temp_leftovers(shards);
  for (const Entry& e : entries_of(dir / shards)) {
    if (S_ISDIR(e.st.st_mode) && !common::is_temp_name(e.name)) planner.temp_leftovers(shards + "/" + e.name);
  }
  planner.temp_leftovers(catalogs);
  planner.temp_leftovers(std::string(paths::kReleasesDir));
  for (const Entry& e : entries_of(dir / paths::kReleasesDir)) {
    if (S_ISDIR(e.st.st_mode) && is_aside_name(e.name)) planner.remove_folder(paths::release_dir(e.name));
  }
  for (const std::string& id : result.kept) {
    if (std::binary_search(ids.begin(), ids.end(), id)) {
      planner.temp_leftovers(paths::release_dir(id));
      planner.temp_leftovers(paths::release_dir(id) + "/" + std::string(paths::kCatalogDir));
    }
  }

  for (const Removal& r : planner.plan()) {
    result.removed.push_back(r.path);
    result.files += r.files;
    result.links += r.link ? 1 : 0;
    result.bytes += r.bytes;
  }
  if (options.dry_run) return result;

  // Release folders go first, each renamed aside (so no partial folder keeps
  // its release's name) and the renames made durable before any shard goes.
  const fs::path releases = dir / paths::kReleasesDir;
  bool renamed = false;
  for (Removal& r : planner.plan()) {
    if (!r.folder || !r.path.starts_with(paths::release_dir(""))) continue;
    const std::string id = fs::path(r.path.substr(0, r.path.size() - 1)).filename().string();
    if (!release::is_release_id(id)) continue;
    const std::string aside = fmt::format(".{}{}{}", id, kAsideMark, ::getpid());
    if (::rename((releases / id).c_str(), (releases / aside).c_str()) != 0) {
      return std::unexpected(Error::file_system((releases / id).string(),
                                                "cannot remove the release folder: " + common::os_error_text(errno), errno));
    }
    r.path = paths::release_dir(aside) + "/";
    renamed = true;
  }
  if (renamed) {
    auto fd = common::open_file(releases, O_RDONLY | O_DIRECTORY);
    const int err = !fd ? fd.error().code() : ::fsync(fd->get()) != 0 ? errno : 0;
    if (err != 0) {
      return std::unexpected(Error::file_system(releases.string(), "cannot sync: " + common::os_error_text(err), err));
    }
  }
  for (const Removal& r : planner.plan()) {
    const fs::path path = dir / (r.folder ? r.path.substr(0, r.path.size() - 1) : r.path);
    const int err = r.folder ? remove_tree(path) : (::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno);
    if (err != 0) {
      return std::unexpected(Error::file_system(path.string(), "cannot remove: " + common::os_error_text(err), err));
    }
  }
  return result;
}

}  // namespace dist
