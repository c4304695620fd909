#include "dist/inspect/info.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/json_bounds.h"
#include "dat/archive.h"
#include "manifest/layout_paths.h"
#include "release/record.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

// The root release record's id, or why it could not be read; nothing when
// the distribution has no release record.
void read_release(const fs::path& dir, DistInfo& info) {
  const fs::path path = dir / paths::kReleaseFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    info.release_problem = "cannot be read";
    return;
  }
  if (!take_release_record(text, info)) return;
  info.signature_present =
      fs::is_regular_file(dir / (std::string(paths::kReleaseFile) + std::string(paths::kSignatureSuffix)), ec);
}

}  // namespace

bool take_release_record(std::string_view text, DistInfo& info) {
  if (auto bounded = common::check_json_bounds(text, {release::kMaxRecordBytes, common::kMaxJsonDepth}); !bounded) {
    info.release_problem = bounded.error().to_string();
    return false;
  }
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

  std::map<std::string, NamespaceInfo, std::less<>> by_ns;
  for (const std::string& ns : index.namespaces) by_ns[ns].ns = ns;
  std::map<std::string, std::set<std::string_view>, std::less<>> ns_shards;
  std::map<std::string_view, uint64_t> all_shards;
  for (const auto& [key, record] : index.records) {
    NamespaceInfo& n = by_ns[key.first];
    n.ns = key.first;
    ++n.records;
    n.record_bytes += record.size;
    if (ns_shards[key.first].insert(record.path).second) {
      ++n.shards;
      n.shard_bytes += record.size;
    }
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

std::expected<DistInfo, ToolError> describe_distribution(const fs::path& dir) {
  auto index = read_dist_index(dir);
  if (!index) return std::unexpected(index.error());
  DistInfo info = summarize_dist_index(*index);
  read_release(dir, info);
  auto reader = dat::QraReader::open(dir / info.boot_url);
  if (!reader) {
    info.boot_problem = reader.error().to_string();
  } else {
    take_boot_index(*reader, info);
  }
  return info;
}

}  // namespace dist
