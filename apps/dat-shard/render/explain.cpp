// The text, JSON and DOT renderings of a BootExplanation.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "render/explain.h"

namespace dist::cli {

namespace {

using dat::ResourceKey;
using dat::WalkRole;

// An unset size means the source lacks the record, so the text shows "missing".
std::string size_text(const KeptRecord& record) {
  return record.size ? std::to_string(*record.size) : std::string("missing");
}

std::string depth_text(const KeptRecord& record) {
  // Only Walk records carry a depth. Every other reason gets empty text, so nothing is appended to
  // the reason.
  if (record.reason != ReasonClass::Walk) return {};
  return fmt::format(", depth {}", record.edge.depth);
}

// Roles are listed in stored order. For example, two roles A and B give " (met again as A, B)".
std::string met_again_text(const KeptRecord& record) {
  if (record.met_again_as.empty()) return {};
  std::string text = " (met again as ";
  for (size_t i = 0; i < record.met_again_as.size(); ++i) {
    if (i != 0) text += ", ";
    text += dat::walk_role_name(record.met_again_as[i]);
  }
  return text + ")";
}

// DOT double-quoted string: keys and labels here hold no quotes or
// backslashes, but escape them anyway.
std::string dot_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Sections are written in a fixed order: header, records, the two tallies, placed models (at most
// top), missing, decode and read failures, and depth-limited references. Each section starts with
// a blank line and a title.
std::string explain_text(const BootExplanation& e, size_t top) {
  std::string out;
  std::string landblocks;
  for (uint32_t lb : e.landblocks) landblocks += " " + landblock_text(lb);
  out += fmt::format("boot pack around landblock {} ({} landblocks:{})\n", landblock_text(e.spawn_landblock),
                     e.landblocks.size(), landblocks);
  out += fmt::format("kept: {} records, {} in the source ({} bytes), {} missing\n", e.records.size(),
                     e.present_records, e.present_bytes, e.missing_records());

  // The starting widths 3 and 4 are the lengths of the "KEY" and "TYPE" headers, so a column never
  // gets narrower than its header.
  size_t key_width = 3;
  size_t type_width = 4;
  for (const KeptRecord& r : e.records) {
    key_width = std::max(key_width, key_text(r.key).size());
    type_width = std::max(type_width, record_type_name(r.key).size());
  }
  out += "\nrecords\n";
  // Each {:<{}} takes its width from the argument that follows its value, which is why key_width
  // and type_width sit between the values.
  out += fmt::format("  {:<{}}  {:<{}}  {:>8}  {}\n", "KEY", key_width, "TYPE", type_width, "SIZE", "REASON");
  for (const KeptRecord& r : e.records) {
    out += fmt::format("  {:<{}}  {:<{}}  {:>8}  {}{}{}\n", key_text(r.key), key_width, record_type_name(r.key),
                       type_width, size_text(r), reason_text(r), depth_text(r), met_again_text(r));
  }

  // The name column takes the width of the longest tally name. An empty list prints only the
  // title, with no "none" line.
  const auto tallies = [&out](const char* title, const std::vector<Tally>& list) {
    out += fmt::format("\n{}\n", title);
    size_t width = 0;
    for (const Tally& t : list) width = std::max(width, t.name.size());
    for (const Tally& t : list) {
      out += fmt::format("  {:<{}}  {:>6} records  {:>6} present  {:>10} bytes\n", t.name, width, t.records,
                         t.present, t.bytes);
    }
  };
  tallies("by reason", e.by_reason);
  tallies("by record type", e.by_type);

  // The heading shows how many models are listed out of how many exist. For example, top 10 with 3
  // models gives "3 of 3"; top 2 with 5 models gives "2 of 5".
  out += fmt::format("\nheaviest placed models (by the bytes they alone pull in; {} of {})\n",
                     std::min(top, e.placed_models.size()), e.placed_models.size());
  for (size_t i = 0; i < e.placed_models.size() && i < top; ++i) {
    const PlacedModel& m = e.placed_models[i];
    out += fmt::format("  {:<{}}  {:<{}}  placed {}x  alone {} records {} bytes  in total {} records {} bytes\n",
                       key_text(m.key), key_width, record_type_name(m.key), type_width, m.placements,
                       m.exclusive_records, m.exclusive_bytes, m.total_records, m.total_bytes);
  }
  // "none" appears only when no models exist. With top 0 and some models, the section has no lines
  // under its heading.
  if (e.placed_models.empty()) out += "  none\n";

  out += "\nmissing (kept keys the source lacks)\n";
  for (const KeptRecord& r : e.records) {
    // The missing list is not stored separately; it is the kept records whose present() is false,
    // in record order.
    if (!r.present()) out += fmt::format("  {}  {}{}\n", key_text(r.key), reason_text(r), depth_text(r));
  }
  if (e.missing_records() == 0) out += "  none\n";

  const auto failures = [&out](const char* title, const auto& list) {
    out += fmt::format("\n{}\n", title);
    for (const auto& f : list) out += fmt::format("  {}: {}\n", key_text(f.key), f.error);
    if (list.empty()) out += "  none\n";
  };
  failures("landblock info records that did not decode", e.undecodable_landblock_infos);
  failures("other records that did not decode", e.undecodable_records);
  // The unreadable section prints only when it has entries, while the two decode sections always
  // print, with "none" when empty.
  if (!e.unreadable_records.empty()) failures("records that could not be read", e.unreadable_records);

  out += fmt::format("\nreferences cut by the depth limit (models deeper than {})\n", dat::kMaxWalkDepth);
  for (const CutReference& c : e.depth_limited) {
    out += fmt::format("  {}  {} of {} at depth {}\n", key_text(c.key), dat::walk_role_name(c.edge.role),
                       key_text(c.edge.parent), c.edge.depth);
  }
  if (e.depth_limited.empty()) out += "  none\n";
  return out;
}

// The JSON carries the same data as the text but lists every record. Missing records also appear
// again in "missing", and the unreadable list is always present, even when empty.
std::string explain_json(const BootExplanation& e, size_t top) {
  using Json = nlohmann::ordered_json;
  Json doc;
  doc["spawn_landblock"] = landblock_text(e.spawn_landblock);
  doc["landblocks"] = Json::array();
  for (uint32_t lb : e.landblocks) doc["landblocks"].push_back(landblock_text(lb));
  doc["record_count"] = e.records.size();
  doc["present_count"] = e.present_records;
  doc["present_bytes"] = e.present_bytes;
  doc["missing_count"] = e.missing_records();
  doc["missing_reference_count"] = e.missing_references();

  doc["records"] = Json::array();
  doc["missing"] = Json::array();
  for (const KeptRecord& r : e.records) {
    Json j;
    j["key"] = key_text(r.key);
    j["type"] = record_type_name(r.key);
    // Fields that do not apply are set to null (Json()) instead of being left out, so every record
    // object has the same keys.
    j["size"] = r.size ? Json(*r.size) : Json();
    j["present"] = r.present();
    j["reason"] = reason_text(r);
    j["reason_class"] = reason_class_name(r);
    // A landblock is given only for Terrain and LandblockInfo records, matching the edges
    // explain_dot draws from landblock nodes.
    const bool terrain_or_info = r.reason == ReasonClass::Terrain || r.reason == ReasonClass::LandblockInfo;
    j["landblock"] = terrain_or_info ? Json(landblock_text(r.landblock)) : Json();
    const bool walk = r.reason == ReasonClass::Walk;
    j["role"] = walk ? Json(std::string(dat::walk_role_name(r.edge.role))) : Json();
    j["parent"] = walk ? Json(key_text(r.edge.parent)) : Json();
    j["depth"] = walk ? Json(r.edge.depth) : Json();
    j["met_again_as"] = Json::array();
    for (WalkRole role : r.met_again_as) j["met_again_as"].push_back(std::string(dat::walk_role_name(role)));
    // The missing entry copies key, type and reason out of j here, before j is moved into
    // "records" on the next line.
    if (!r.present()) doc["missing"].push_back({{"key", j["key"]}, {"type", j["type"]}, {"reason", j["reason"]}});
    doc["records"].push_back(std::move(j));
  }

  const auto tallies = [](const std::vector<Tally>& list) {
    Json array = Json::array();
    for (const Tally& t : list) {
      array.push_back({{"name", t.name}, {"records", t.records}, {"present", t.present}, {"bytes", t.bytes}});
    }
    return array;
  };
  doc["by_reason"] = tallies(e.by_reason);
  doc["by_type"] = tallies(e.by_type);

  doc["placed_model_count"] = e.placed_models.size();
  doc["placed_models"] = Json::array();
  // top limits only this list. placed_model_count above still gives the full number of placed
  // models.
  for (size_t i = 0; i < e.placed_models.size() && i < top; ++i) {
    const PlacedModel& m = e.placed_models[i];
    doc["placed_models"].push_back({{"key", key_text(m.key)},
                                    {"type", record_type_name(m.key)},
                                    {"placements", m.placements},
                                    {"exclusive_records", m.exclusive_records},
                                    {"exclusive_bytes", m.exclusive_bytes},
                                    {"total_records", m.total_records},
                                    {"total_bytes", m.total_bytes}});
  }

  const auto failures = [](const auto& list) {
    Json array = Json::array();
    for (const auto& f : list) array.push_back({{"key", key_text(f.key)}, {"error", f.error}});
    return array;
  };
  doc["undecodable_landblock_infos"] = failures(e.undecodable_landblock_infos);
  doc["undecodable_records"] = failures(e.undecodable_records);
  doc["unreadable_records"] = failures(e.unreadable_records);
  doc["depth_limited"] = Json::array();
  for (const CutReference& c : e.depth_limited) {
    doc["depth_limited"].push_back({{"key", key_text(c.key)},
                                    {"role", std::string(dat::walk_role_name(c.edge.role))},
                                    {"parent", key_text(c.edge.parent)},
                                    {"depth", c.edge.depth}});
  }
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// All nodes are written first, then the edges. Landblocks are bold ellipses named "landblock X",
// and each record is a box whose quoted key is its node name.
std::string explain_dot(const BootExplanation& e) {
  std::string out = "digraph boot_pack {\n  graph [rankdir=LR];\n  node [shape=box, fontsize=10];\n";
  for (uint32_t lb : e.landblocks) {
    const std::string name = "landblock " + landblock_text(lb);
    out += fmt::format("  {} [shape=ellipse, style=bold];\n", dot_quote(name));
  }
  for (const KeptRecord& r : e.records) {
    // The \\n in this format string puts a literal backslash-n into the DOT text, which DOT reads
    // as a line break inside a label.
    const std::string label =
        fmt::format("{}\\n{}\\n{}", key_text(r.key), record_type_name(r.key),
                    r.size ? fmt::format("{} bytes", *r.size) : std::string("missing"));
    std::string attributes = "label=\"" + label + "\"";
    // Essential records are drawn bold and records missing from the source dashed.
    if (r.reason == ReasonClass::Essential) attributes += ", style=bold";
    if (!r.present()) attributes += ", style=dashed";
    out += fmt::format("  {} [{}];\n", dot_quote(key_text(r.key)), attributes);
  }
  for (const KeptRecord& r : e.records) {
    // Edges follow the reason. Essential records are roots and get no incoming edge. Terrain and
    // LandblockInfo records hang from the node "landblock X", the same name as the ellipses above,
    // so the edge joins one of them. Walk records hang from their parent key, labelled with the
    // walk depth.
    switch (r.reason) {
      case ReasonClass::Essential: break;  // a root
      case ReasonClass::Terrain:
      case ReasonClass::LandblockInfo:
        out += fmt::format("  {} -> {} [label={}];\n", dot_quote("landblock " + landblock_text(r.landblock)),
                           dot_quote(key_text(r.key)), dot_quote(reason_class_name(r)));
        break;
      case ReasonClass::Walk:
        out += fmt::format("  {} -> {} [label={}];\n", dot_quote(key_text(r.edge.parent)), dot_quote(key_text(r.key)),
                           dot_quote(fmt::format("{} (depth {})", reason_class_name(r), r.edge.depth)));
        break;
    }
  }
  return out + "}\n";
}

}  // namespace dist::cli
