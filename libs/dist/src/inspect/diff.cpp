// diff_releases and the operands it reads.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/try.h"
#include "manifest/layout_paths.h"
#include "dist/inspect/release_ops.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

// Accepts either a release folder DIR/releases/<id> holding a release file, which is read through
// its distribution, or a distribution folder. For a distribution folder it uses the current
// release when there is one and the live manifest otherwise. For example "releases/<id>/"
// normalizes with an empty filename, trims to "releases/<id>" and, having no grandparent, reads
// from ".".
std::expected<ReleaseView, Error> open_release_operand(const fs::path& operand) {
  std::error_code ec;
  if (!fs::is_directory(operand, ec)) {
    return std::unexpected(Error::invalid(fmt::format("{}: not a distribution or release folder", operand.string())));
  }
  // DIR/releases/<id>: a release folder, read through its distribution.
  const fs::path clean = operand.lexically_normal();
  const fs::path trimmed = clean.has_filename() ? clean : clean.parent_path();
  const std::string name = trimmed.filename().string();
  if (release::is_release_id(name) && trimmed.parent_path().filename() == paths::kReleasesDir &&
      fs::exists(trimmed / paths::kReleaseFile, ec)) {
    const fs::path root = trimmed.parent_path().parent_path();
    const fs::path dir = root.empty() ? fs::path(".") : root;
    auto loaded = TRY(read_release(dir, name));
    return load_release_view(dir, loaded.record);
  }
  auto current = TRY(read_current_release(operand));
  if (current) return load_release_view(operand, current->record);
  if (!fs::exists(operand / paths::kManifestFile, ec)) {
    return std::unexpected(Error::invalid(
        fmt::format("{}: not a distribution or release folder (no release.json or manifest.json)", operand.string())));
  }
  return load_live_view(operand);
}

ReleaseDiff diff_releases(const ReleaseView& old_release, const ReleaseView& new_release) {
  ReleaseDiff diff;
  // operator[] seeds an entry for every namespace of either side, so a namespace with no entries
  // still appears.
  for (const std::string& ns : old_release.namespaces) diff.namespaces[ns];
  for (const std::string& ns : new_release.namespaces) diff.namespaces[ns];

  // Both maps are ordered by key: one merge pass.
  auto o = old_release.entries.begin();
  auto n = new_release.entries.begin();
  while (o != old_release.entries.end() || n != new_release.entries.end()) {
    // The old side is taken when the new side is exhausted or the old key is smaller. Keys are
    // (namespace, file_id) pairs, and equal keys fall through to the digest comparison.
    if (n == new_release.entries.end() || (o != old_release.entries.end() && o->first < n->first)) {
      ++diff.namespaces[o->first.first].removed;
      diff.removed.push_back(manifest::format_shard_key(o->first.first, o->first.second));
      ++o;
    } else if (o == old_release.entries.end() || n->first < o->first) {
      ++diff.namespaces[n->first.first].added;
      diff.added.push_back(manifest::format_shard_key(n->first.first, n->first.second));
      ++n;
    } else {
      // The same key with equal digests is unchanged; a differing digest counts as changed,
      // whatever the sizes.
      if (o->second.digest == n->second.digest) {
        ++diff.namespaces[n->first.first].unchanged;
      } else {
        ++diff.namespaces[n->first.first].changed;
        diff.changed.push_back(manifest::format_shard_key(n->first.first, n->first.second));
      }
      ++o;
      ++n;
    }
  }
  // The lists are sorted by their formatted text, which can differ from the key order of the
  // merge.
  std::sort(diff.added.begin(), diff.added.end());
  std::sort(diff.removed.begin(), diff.removed.end());
  std::sort(diff.changed.begin(), diff.changed.end());

  // Download totals count each digest of the new release once and skip any the old release already
  // holds: new digests {A, A, B} against old {B} give one file with A's size.
  std::set<std::array<uint8_t, 16>> held;
  for (const auto& [key, entry] : old_release.entries) held.insert(entry.digest);
  std::set<std::array<uint8_t, 16>> fetched;
  for (const auto& [key, entry] : new_release.entries) {
    if (held.contains(entry.digest) || !fetched.insert(entry.digest).second) continue;
    ++diff.download_files;
    diff.download_bytes += entry.size;
  }
  diff.boot_changed = old_release.boot_sha256 != new_release.boot_sha256;
  diff.old_boot_size = old_release.boot_size;
  diff.new_boot_size = new_release.boot_size;
  return diff;
}

}  // namespace dist
