/*
 * Summarizes a distribution directory for the info command: it reads the index, counts records and
 * shards per namespace and overall, takes the root release record's id and whether a signature
 * file sits beside it, and opens the boot pack to count its records. describe_distribution runs
 * these steps in that order and fills one DistInfo. Only an unreadable index fails the call;
 * problems with the release record or the boot pack are kept in the DistInfo as text. info_text
 * and info_json then render that DistInfo as an aligned table or as one JSON object.
 */
#include "dist_info.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "dat/archive.h"
#include "manifest/layout_paths.h"

namespace tools {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

namespace {

// The root release record's id, or why it could not be read; nothing when
// the distribution has no release record.
void read_release(const fs::path& dir, DistInfo& info) {
  const fs::path path = dir / paths::kReleaseFile;
  std::error_code ec;
  // A missing file means no release record; release_id and release_problem both stay empty.
  if (!fs::exists(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit; only a stream that is not good and not at EOF, such as a file
  // that failed to open, counts as unreadable.
  if (!in.good() && !in.eof()) {
    info.release_problem = "cannot be read";
    return;
  }
  // The signature file is only looked for when the record parsed, so a malformed record is never
  // reported as signed.
  if (!take_release_record(text, info)) return;
  info.signature_present =
      fs::is_regular_file(dir / (std::string(paths::kReleaseFile) + std::string(paths::kSignatureSuffix)), ec);
}

}  // namespace

bool take_release_record(std::string_view text, DistInfo& info) {
  // Parsing does not throw; bad JSON gives a discarded value. find runs only on an object. Every
  // rejected form produces the same problem text.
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
  // Namespaces named by the index are listed even when they have no records, with zero counts. The
  // map orders the output by name.
  for (const std::string& ns : index.namespaces) by_ns[ns].ns = ns;
  std::map<std::string, std::set<std::string_view>, std::less<>> ns_shards;
  std::map<std::string_view, uint64_t> all_shards;
  for (const auto& [key, record] : index.records) {
    NamespaceInfo& n = by_ns[key.first];
    n.ns = key.first;
    ++n.records;
    n.record_bytes += record.size;
    // A shard path counts once per namespace, using the size of the first record seen for it. Two
    // records of namespace "a" in shard "s1", each of size 10, give records 2, record_bytes 20,
    // shards 1, shard_bytes 10.
    if (ns_shards[key.first].insert(record.path).second) {
      ++n.shards;
      n.shard_bytes += record.size;
    }
    // emplace keeps the first size seen for a path, so the overall totals count each shard once
    // across all namespaces. The per-namespace shard sums can therefore exceed the totals when
    // namespaces share a shard.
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
  // When the index cannot be read, boot_records stays empty, so info_text prints the boot pack as
  // not opening, with this problem.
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
  // boot_url is taken relative to the distribution directory.
  auto reader = dat::QraReader::open(dir / info.boot_url);
  if (!reader) {
    info.boot_problem = reader.error().to_string();
  } else {
    take_boot_index(*reader, info);
  }
  return info;
}

std::string info_text(const DistInfo& info, const std::string& where) {
  std::string out = fmt::format("{}: {} layout, generated {}\n", where, info.flat ? "flat" : "catalog",
                                info.generated_at);
  out += fmt::format("  source      portal iteration {}, cell iteration {}, local iteration {}\n",
                     info.source.portal_dat_iteration, info.source.cell_dat_iteration,
                     info.source.local_dat_iteration);
  if (info.release_id) {
    out += fmt::format("  release     {} ({})\n", *info.release_id, info.signature_present ? "signed" : "not signed");
  } else if (info.release_problem) {
    out += fmt::format("  release     {} {}\n", paths::kReleaseFile, *info.release_problem);
  } else {
    out += fmt::format("  release     none (no {})\n", paths::kReleaseFile);
  }
  out += fmt::format("  records     {} ({} bytes)\n", info.records, info.record_bytes);
  out += fmt::format("  shards      {} ({} bytes)\n", info.shards, info.shard_bytes);
  if (info.boot_records) {
    out += fmt::format("  boot pack   {}: {} records, {} bytes\n", info.boot_url, *info.boot_records, info.boot_size);
  } else {
    out += fmt::format("  boot pack   {}: {} bytes, does not open: {}\n", info.boot_url, info.boot_size,
                       info.boot_problem.value_or(""));
  }
  // Same column rule as diff: at least the width of the 9-character header, widened to the longest
  // namespace name.
  size_t width = 9;
  for (const NamespaceInfo& n : info.namespaces) width = std::max(width, n.ns.size());
  out += fmt::format("\n  {:<{}}  {:>9}  {:>14}  {:>9}  {:>14}\n", "NAMESPACE", width, "RECORDS", "RECORD BYTES",
                     "SHARDS", "SHARD BYTES");
  for (const NamespaceInfo& n : info.namespaces) {
    out += fmt::format("  {:<{}}  {:>9}  {:>14}  {:>9}  {:>14}\n", n.ns, width, n.records, n.record_bytes, n.shards,
                       n.shard_bytes);
  }
  return out;
}

std::string info_json(const DistInfo& info) {
  using Json = nlohmann::ordered_json;
  Json doc;
  doc["layout"] = info.flat ? "flat" : "catalog";
  doc["generated_at"] = info.generated_at;
  doc["source"] = {{"portal_dat_iteration", info.source.portal_dat_iteration},
                   {"cell_dat_iteration", info.source.cell_dat_iteration},
                   {"local_dat_iteration", info.source.local_dat_iteration}};
  // A missing release id or boot record count becomes JSON null rather than being left out, so the
  // object always has the same keys.
  doc["release_id"] = info.release_id ? Json(*info.release_id) : Json();
  doc["signature_present"] = info.signature_present;
  doc["record_count"] = info.records;
  doc["record_bytes"] = info.record_bytes;
  doc["shard_count"] = info.shards;
  doc["shard_bytes"] = info.shard_bytes;
  doc["namespaces"] = Json::array();
  for (const NamespaceInfo& n : info.namespaces) {
    doc["namespaces"].push_back({{"namespace", n.ns},
                                 {"record_count", n.records},
                                 {"record_bytes", n.record_bytes},
                                 {"shard_count", n.shards},
                                 {"shard_bytes", n.shard_bytes}});
  }
  doc["boot_pack"] = {{"url", info.boot_url},
                      {"size", info.boot_size},
                      {"record_count", info.boot_records ? Json(*info.boot_records) : Json()}};
  // Invalid UTF-8 in any string is replaced instead of making dump throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tools
