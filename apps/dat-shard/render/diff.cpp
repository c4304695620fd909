/*
 * The diff --json document is built as an ordered_json, so keys print in insertion order.
 * identity_json gives the same id, layout and generated_at block for both releases, and the three
 * key lists are added only when the keys argument is set.
 */
#include "render/diff.h"

#include <nlohmann/json.hpp>

namespace dist::cli {

namespace {

nlohmann::ordered_json identity_json(const ReleaseView& v) {
  nlohmann::ordered_json out;
  out["id"] = v.id;
  // The layout name comes from the flat flag alone: true gives "flat" and false gives "catalog".
  out["layout"] = v.flat ? "flat" : "catalog";
  out["generated_at"] = v.generated_at;
  return out;
}

}  // namespace

std::string diff_json(const ReleaseView& old_release, const ReleaseView& new_release, const ReleaseDiff& diff,
                      bool keys) {
  nlohmann::ordered_json doc;
  doc["old"] = identity_json(old_release);
  doc["new"] = identity_json(new_release);
  // An explicit empty object makes a diff with no namespaces print {} rather than null.
  doc["namespaces"] = nlohmann::ordered_json::object();
  for (const auto& [ns, c] : diff.namespaces) {
    doc["namespaces"][ns] = {{"added", c.added}, {"removed", c.removed}, {"changed", c.changed}, {"unchanged", c.unchanged}};
  }
  doc["download"] = {{"files", diff.download_files}, {"bytes", diff.download_bytes}};
  doc["boot_pack"] = {{"changed", diff.boot_changed}, {"old_size", diff.old_boot_size}, {"new_size", diff.new_boot_size}};
  if (keys) {
    doc["added"] = diff.added;
    doc["removed"] = diff.removed;
    doc["changed"] = diff.changed;
  }
  // Invalid UTF-8 in keys or labels is replaced instead of making the dump throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace dist::cli
