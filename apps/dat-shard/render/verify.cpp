/*
 * Writes the verify outcome in one of three forms and returns the exit status. With json, one
 * object is printed whether or not the check passed. Otherwise, a passing run prints one summary
 * line, and a failing run prints one line per problem, its path mapped through `where`. On
 * failure, a one-line error also gives the problem count and the first problem.
 */
#include "render/verify.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/output.h"

namespace dist::cli {

int print_verify_report(const VerifyReport& report, const std::string& shown, bool json, bool show_links,
                        const std::function<std::string(const std::string&)>& where, const VerifiedRelease* release) {
  std::string out;
  if (json) {
    nlohmann::ordered_json doc;
    doc["ok"] = report.ok();
    if (release != nullptr) {
      // An empty id, meaning no release record was read, is written as null.
      doc["release"] = release->id.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(release->id);
      doc["current"] = release->current;
      doc["signed"] = release->signed_by.has_value();
    }
    // An unknown layout is written as null.
    doc["layout"] = report.layout ? nlohmann::ordered_json(layout_name(*report.layout)) : nlohmann::ordered_json();
    doc["record_count"] = report.record_count;
    doc["shard_count"] = report.shard_count;
    doc["namespace_count"] = report.namespace_count;
    doc["link_count"] = report.link_count;
    doc["boot_record_count"] = report.boot_record_count;
    doc["problems"] = nlohmann::ordered_json::array();
    for (const auto& p : report.problems) {
      doc["problems"].push_back({{"path", p.path}, {"problem", p.what}});
    }
    out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else if (report.ok()) {
    std::string links;
    // Links are shown only when asked for, and only for the catalog layout.
    if (show_links && report.layout == DistributionLayout::Catalog) links = fmt::format(", {} links", report.link_count);
    std::string checked;
    if (release != nullptr) {
      checked = fmt::format("release {} ({}){}: ", release->id, release->current ? "current" : "kept",
                            release->signed_by ? ", signed by key " + *release->signed_by : "");
    }
    // The boot label is "boot pack" when a release was checked and "boot.qra" otherwise.
    out = fmt::format("ok: {}: {}{} layout, {} records, {} shards, {} namespaces{}, {} with {} records\n",
                      shown, checked, layout_name(*report.layout), report.record_count, report.shard_count,
                      report.namespace_count, links, release != nullptr ? "boot pack" : "boot.qra",
                      report.boot_record_count);
  } else {
    for (const auto& p : report.problems) out += fmt::format("{}: {}\n", where(p.path), p.what);
  }
  // When the reader has gone (for example a closed pipe), the write failure is ignored and the
  // status still follows the report.
  if (!write_stdout(out) && !stdout_reader_gone()) return stdout_failed();
  if (report.ok()) return kExitOk;

  const auto& first = report.problems.front();
  // The error line uses the first problem's raw path, not where(). Three problems read "3 problems
  // found".
  report_error(fmt::format("{}: {} problem{} found; first: {}: {}", shown, report.problems.size(),
                           report.problems.size() == 1 ? "" : "s", first.path, first.what));
  return kExitFailed;
}

}  // namespace dist::cli
