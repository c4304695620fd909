// The text and JSON renderings of a distribution's description (dat-shard info).
#include "render/info.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "manifest/layout_paths.h"

namespace dist::cli {

namespace paths = manifest::paths;

// Builds the text one line at a time. `where` appears only in the heading line. Each later line is
// indented two spaces, with its label padded so the values line up in one column.
std::string info_text(const DistInfo& info, const std::string& where) {
  std::string out = fmt::format("{}: {} layout, generated {}\n", where, info.flat ? "flat" : "catalog",
                                info.generated_at);
  out += fmt::format("  source      portal iteration {}, cell iteration {}, local iteration {}\n",
                     info.source.portal_dat_iteration, info.source.cell_dat_iteration,
                     info.source.local_dat_iteration);
  // The release line has three cases, tried in order. A known release id wins and is shown as
  // signed or not. Otherwise a recorded problem is shown after the release file's name. Otherwise
  // the file is reported absent.
  if (info.release_id) {
    out += fmt::format("  release     {} ({})\n", *info.release_id, info.signature_present ? "signed" : "not signed");
  } else if (info.release_problem) {
    out += fmt::format("  release     {} {}\n", paths::kReleaseFile, *info.release_problem);
  } else {
    out += fmt::format("  release     none (no {})\n", paths::kReleaseFile);
  }
  out += fmt::format("  records     {} ({} bytes)\n", info.records, info.record_bytes);
  out += fmt::format("  shards      {} ({} bytes)\n", info.shards, info.shard_bytes);
  // A set boot_records means the boot pack opened. Otherwise its size is shown with boot_problem,
  // which prints as empty text when no problem was recorded.
  if (info.boot_records) {
    out += fmt::format("  boot pack   {}: {} records, {} bytes\n", info.boot_url, *info.boot_records, info.boot_size);
  } else {
    out += fmt::format("  boot pack   {}: {} bytes, does not open: {}\n", info.boot_url, info.boot_size,
                       info.boot_problem.value_or(""));
  }
  // The namespace column is at least 9 wide, the length of the "NAMESPACE" header, and widens to
  // the longest name. For example, a 14-character namespace makes every row 14 wide.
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

// ordered_json keeps members in the order they are assigned here. An absent release id or boot
// record count becomes null rather than a missing member. release_problem and boot_problem are not
// written.
std::string info_json(const DistInfo& info) {
  using Json = nlohmann::ordered_json;
  Json doc;
  doc["layout"] = info.flat ? "flat" : "catalog";
  doc["generated_at"] = info.generated_at;
  doc["source"] = {{"portal_dat_iteration", info.source.portal_dat_iteration},
                   {"cell_dat_iteration", info.source.cell_dat_iteration},
                   {"local_dat_iteration", info.source.local_dat_iteration}};
  doc["release_id"] = info.release_id ? Json(*info.release_id) : Json();
  doc["signature_present"] = info.signature_present;
  doc["record_count"] = info.records;
  doc["record_bytes"] = info.record_bytes;
  doc["shard_count"] = info.shards;
  doc["shard_bytes"] = info.shard_bytes;
  // Starts as an empty array so that no namespaces still gives [] and not null.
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
  // Two-space indent. Invalid UTF-8 in strings is replaced rather than thrown on, which lets
  // report_json parse this output back.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace dist::cli
