/*
 * Summarizes a distribution for display: summarize_dist_index turns a parsed index into
 * per-namespace and overall record and shard totals, and describe_distribution adds what the
 * folder's release record and boot pack say. An unreadable index or folder fails the whole call,
 * while a problem with the release record or the boot pack is stored as text in the DistInfo and
 * the summary is still returned. take_release_record and take_boot_index hold the parsing, so a
 * remote reader can fill the same fields from fetched bytes.
 */
#include "dist/inspect/info.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/io.h"
#include "common/json_bounds.h"
#include "dat/archive.h"
#include "dat/source.h"
#include "dist/fs/release_files.h"
#include "dist/fs/untrusted_dir.h"
#include "manifest/layout_paths.h"
#include "release/record.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

// A release record lists one catalog per namespace: a few hundred bytes each.
constexpr uint64_t kMaxRecordBytes = uint64_t{16} << 20;

// The root release record's id, or why it could not be read; nothing when
// the distribution has no release record.
void read_release(const dist_files::Root& root, DistInfo& info) {
  auto bytes = dist_files::read_whole(root, paths::kReleaseFile, kMaxRecordBytes);
  if (!bytes) {
    // A missing record is not a problem: release_id and release_problem both stay unset. Any other
    // read failure is kept as text.
    if (!bytes.error().missing) info.release_problem = bytes.error().what;
    return;
  }
  if (!take_release_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), info)) return;
  // The signature is looked for only once the record yields a string id; a file that opens counts
  // as present, and its content is not checked here.
  info.signature_present = root.open_file(release_files::signature_name()).has_value();
}

}  // namespace

bool take_release_record(std::string_view text, DistInfo& info) {
  // Size and nesting are bounded before parsing, so an oversized or deeply nested record is
  // refused without building a JSON tree.
  if (auto bounded = common::check_json_bounds(text, {release::kMaxRecordBytes, common::kMaxJsonDepth}); !bounded) {
    info.release_problem = bounded.error().to_string();
    return false;
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so falls
  // into the same `id` problem below.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  const auto id = doc.is_object() ? doc.find("id") : doc.end();
  if (doc.is_discarded() || !doc.is_object() || id == doc.end() || !id->is_string()) {
    info.release_problem = "has no string `id`";
    return false;
  }
  info.release_id = id->get<std::string>();
  return true;
}

DistInfo summarize_dist_index(const DistIndex& index) {
  DistInfo info;
  info.flat = index.flat;
  info.generated_at = index.generated_at;
  info.source = index.source;
  info.boot_url = index.boot_url;
  info.boot_size = index.boot_size;

  // Namespaces are seeded from the index list, so one with no records still appears with zero
  // counts; the map also sorts them by name in the output.
  std::map<std::string, NamespaceInfo, std::less<>> by_ns;
  for (const std::string& ns : index.namespaces) by_ns[ns].ns = ns;
  std::map<std::string, std::set<std::string_view>, std::less<>> ns_shards;
  std::map<std::string_view, uint64_t> all_shards;
  for (const auto& [key, record] : index.records) {
    NamespaceInfo& n = by_ns[key.first];
    n.ns = key.first;
    ++n.records;
    n.record_bytes += record.size;
    // A shard counts toward a namespace only the first time its path appears there: two records of
    // namespace a sharing one 10-byte shard give records 2, record_bytes 20, shards 1, shard_bytes
    // 10.
    if (ns_shards[key.first].insert(record.path).second) {
      ++n.shards;
      n.shard_bytes += record.size;
    }
    // emplace keeps the first size seen for a path, so a shard shared by several namespaces is
    // counted once overall even though each of those namespaces counts it.
    all_shards.emplace(record.path, record.size);
    ++info.records;
    info.record_bytes += record.size;
  }
  for (auto& [ns, n] : by_ns) info.namespaces.push_back(std::move(n));
  info.shards = all_shards.size();
  for (const auto& [path, size] : all_shards) info.shard_bytes += size;
  return info;
}

void take_boot_index(const dat::QraReader& reader, DistInfo& info) {
  if (auto entries = reader.read_index(); !entries) {
    info.boot_problem = entries.error().to_string();
  } else {
    info.boot_records = entries->size();
  }
}

std::expected<DistInfo, Error> describe_distribution(const fs::path& dir) {
  auto index = read_dist_index(dir);
  if (!index) return std::unexpected(index.error());
  DistInfo info = summarize_dist_index(*index);
  auto root = dist_files::Root::open(dir);
  if (!root) return std::unexpected(Error::file_system(dir.string(), "cannot be opened: " + common::os_error_text(root.error()), root.error()));
  read_release(*root, info);
  // The boot pack is read whole into memory; if it cannot be read, boot_records stays unset.
  auto boot = dist_files::read_whole(*root, info.boot_url);
  if (!boot) {
    info.boot_problem = boot.error().what;
    return info;
  }
  auto reader = dat::QraReader::from_source(std::make_unique<dat::MemorySource>(std::move(*boot)));
  if (!reader) {
    info.boot_problem = reader.error().to_string();
  } else {
    take_boot_index(*reader, info);
  }
  return info;
}

}  // namespace dist
