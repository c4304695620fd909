/*
 * Builds, writes and reads the JSON release record, and derives the release id that names it.
 * release_id joins the compacted generated_at stamp to the first 12 hex digits of a SHA-256 over
 * the manifest bytes plus one line per catalog, and is_release_id checks that 29-character shape.
 * serialize_release writes members in a fixed order through an insertion-ordered JSON type.
 * parse_release first bounds the text's size and nesting, then reads each member through a Reader
 * whose first error sticks, so every later read does nothing and only that first message is
 * returned.
 */
#include "release/record.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/json_bounds.h"
#include "manifest/layout_paths.h"

namespace release {

namespace {

using Json = nlohmann::ordered_json;

// Applies pred to every character; an empty view yields true.
bool all_of_class(std::string_view text, bool (*pred)(char)) { return std::all_of(text.begin(), text.end(), pred); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks shape only. For "2026-12-12T18:30:00Z", positions 4 and 7 must be '-', 10 must be 'T', 13
// and 16 must be ':' and 19 must be 'Z'; the other 14 must be ASCII digits. Digit values are not
// range-checked.
bool is_timestamp(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // '0' is a marker here meaning "any digit", not a literal character to match.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : '0';
    if (want == '0' ? !is_digit(t[i]) : t[i] != want) return false;
  }
  return true;
}

// Writes the same three members, in this order, that read_file_ref reads back.
Json file_json(const FileRef& f) { return {{"url", f.url}, {"size", f.size}, {"sha256", f.sha256}}; }

// Typed member access with messages that name the member.
class Reader {
 public:
  explicit Reader(std::string where) : where_(std::move(where)) {}

  // Returns nullptr without looking once any error is recorded, which turns every typed reader
  // below into a no-op after the first failure. A missing member records an error naming it plus
  // the where_ suffix.
  const Json* member(const Json& object, const char* name) {
    if (!error_.empty()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end()) {
      fail(fmt::format("missing member `{}`{}", name, where_));
      return nullptr;
    }
    return &*it;
  }
  void text(const Json& object, const char* name, std::string& out) {
    if (const Json* v = member(object, name)) {
      if (!v->is_string()) return fail(fmt::format("member `{}`{} is not a string", name, where_));
      out = v->get<std::string>();
    }
  }
  // Accepts only JSON unsigned integers, so a negative number or a float such as 1.0 fails rather
  // than converting.
  void number(const Json& object, const char* name, uint64_t& out) {
    if (const Json* v = member(object, name)) {
      if (!v->is_number_unsigned()) return fail(fmt::format("member `{}`{} is not an unsigned integer", name, where_));
      out = v->get<uint64_t>();
    }
  }
  // Reads into 64 bits first so that a value above UINT32_MAX, such as 4294967296, is reported
  // instead of silently truncated.
  void number32(const Json& object, const char* name, uint32_t& out) {
    uint64_t wide = 0;
    number(object, name, wide);
    if (error_.empty() && wide > UINT32_MAX) return fail(fmt::format("member `{}`{} does not fit 32 bits", name, where_));
    out = static_cast<uint32_t>(wide);
  }
  const Json* object(const Json& parent, const char* name) {
    const Json* v = member(parent, name);
    if (v && !v->is_object()) {
      fail(fmt::format("member `{}`{} is not an object", name, where_));
      return nullptr;
    }
    return v;
  }
  // After the text read, requires exactly 64 lowercase hex digits, so an uppercase or shortened
  // digest is refused.
  void digest(const Json& object, const char* name, std::string& out) {
    text(object, name, out);
    if (error_.empty() && !common::is_lower_hex(out, 64)) {
      fail(fmt::format("member `{}`{} is not 64 lowercase hex digits", name, where_));
    }
  }
  void url(const Json& object, const char* name, std::string& out) {
    text(object, name, out);
    if (error_.empty() && !manifest::paths::is_safe_relative_path(out)) {
      fail(fmt::format("member `{}`{} is not a relative path inside the distribution", name, where_));
    }
  }
  // Keeps only the first message, so later checks cannot overwrite the cause the caller sees.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  void set_where(std::string where) { where_ = std::move(where); }
  const std::string& error() const { return error_; }

 private:
  // Suffix appended to each message to say where the member sits, e.g. " of `manifest`" or " of
  // catalogs[2]"; it is empty for top-level members.
  std::string where_;
  // Empty while reading succeeds; any non-empty value stops all further reads.
  std::string error_;
};

// Reads a nested url/size/sha256 object and tags its messages with the parent name, e.g. "missing
// member `size` of `manifest`". where_ is reset afterwards so that later top-level messages carry
// no suffix.
void read_file_ref(Reader& r, const Json& parent, const char* name, FileRef& out) {
  const Json* f = r.object(parent, name);
  if (f == nullptr) return;
  r.set_where(fmt::format(" of `{}`", name));
  r.url(*f, "url", out.url);
  r.number(*f, "size", out.size);
  r.digest(*f, "sha256", out.sha256);
  r.set_where("");
}

}  // namespace

// For generated_at "2026-12-12T18:30:00Z", the '-' and ':' characters are dropped to give
// "20261212T183000Z". Then '-' and 12 hex digits follow, 29 characters in all, which is the exact
// shape is_release_id accepts.
std::expected<std::string, ReleaseError> release_id(std::string_view generated_at,
                                                    std::span<const uint8_t> manifest_bytes,
                                                    std::span<const CatalogRef> catalogs) {
  if (!is_timestamp(generated_at)) {
    return std::unexpected(
        ReleaseError::format(fmt::format("generated_at \"{}\" is not YYYY-MM-DDTHH:MM:SSZ", generated_at)));
  }
  std::string id;
  for (char c : generated_at) {
    if (c != '-' && c != ':') id.push_back(c);
  }
  id += '-';
  // With no catalogs, the hash is taken over the manifest bytes directly, skipping the copy. The
  // digest equals that of the served buffer with nothing appended.
  if (catalogs.empty()) {
    id += manifest::sha256_hex(manifest_bytes).substr(0, 12);
    return id;
  }
  // Each catalog appends "\n<ns> <sha256>" in the given order, so reordering the catalogs or
  // changing one catalog hash changes the id.
  std::vector<uint8_t> served(manifest_bytes.begin(), manifest_bytes.end());
  for (const CatalogRef& c : catalogs) {
    const std::string line = "\n" + c.ns + " " + c.sha256;
    served.insert(served.end(), line.begin(), line.end());
  }
  id += manifest::sha256_hex(served).substr(0, 12);
  return id;
}

// Positions 0-7 are digits, 8 is 'T', 9-14 are digits, 15 is 'Z' and 16 is '-', then hex from 17
// on. The count of 12 hex digits follows only from the total size of 29.
bool is_release_id(std::string_view id) {
  return id.size() == 29 && all_of_class(id.substr(0, 8), is_digit) && id[8] == 'T' &&
         all_of_class(id.substr(9, 6), is_digit) && id[15] == 'Z' && id[16] == '-' &&
         common::is_lower_hex(id.substr(17));
}

// Yields e.g. "id:20261212T183000Z-3fa2c1b0d4e5 generated_at:2026-12-12T18:30:00Z".
std::string trusted_comment(const ReleaseRecord& record) {
  return fmt::format("id:{} generated_at:{}", record.id, record.generated_at);
}

std::expected<std::string, ReleaseError> serialize_release(const ReleaseRecord& record) {
  // ordered_json keeps insertion order, so the members appear in the output exactly in the order
  // assigned below.
  Json doc = Json::object();
  doc["id"] = record.id;
  doc["generated_at"] = record.generated_at;
  doc["layout"] = record.layout;
  Json source = Json::object();
  source["portal_dat_iteration"] = record.source.portal_dat_iteration;
  source["cell_dat_iteration"] = record.source.cell_dat_iteration;
  source["local_dat_iteration"] = record.source.local_dat_iteration;
  doc["source"] = std::move(source);
  doc["manifest"] = file_json(record.manifest);
  doc["boot_pack"] = file_json(record.boot_pack);
  doc["catalogs"] = Json::array();
  for (const CatalogRef& c : record.catalogs) {
    Json entry = Json::object();
    entry["namespace"] = c.ns;
    entry["url"] = c.url;
    entry["size"] = c.size;
    entry["sha256"] = c.sha256;
    entry["record_count"] = c.record_count;
    doc["catalogs"].push_back(std::move(entry));
  }
  doc["record_count"] = record.record_count;
  doc["shard_count"] = record.shard_count;
  doc["shard_bytes"] = record.shard_bytes;
  // previous is always written; when absent it is JSON null, which parse_release reads back as an
  // empty optional.
  doc["previous"] = record.previous ? Json(*record.previous) : Json(nullptr);
  try {
    // Uses a two-space indent and keeps non-ASCII as UTF-8. The strict handler throws on invalid
    // UTF-8 in any string, and that exception is turned into a Format error.
    return doc.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ReleaseError::format(std::string("release record: ") + e.what()));
  }
}

std::expected<ReleaseRecord, ReleaseError> parse_release(std::string_view json) {
  // Size and nesting are checked on the raw text, so an oversized or deeply nested document is
  // refused before the parser ever sees it.
  if (auto bounded = common::check_json_bounds(json, {kMaxRecordBytes, common::kMaxJsonDepth}); !bounded) {
    return std::unexpected(ReleaseError::format("release record " + bounded.error().to_string()));
  }
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ReleaseError::format(std::string("release record is not valid JSON: ") + e.what()));
  }
  if (!doc.is_object()) return std::unexpected(ReleaseError::format("release record is not a JSON object"));

  ReleaseRecord out;
  // Every read below runs even after a failure; the Reader makes them no-ops, and the single check
  // at the end returns the first error.
  Reader r("");
  r.text(doc, "id", out.id);
  if (r.error().empty() && !is_release_id(out.id)) r.fail(fmt::format("id \"{}\" is not a release id", out.id));
  r.text(doc, "generated_at", out.generated_at);
  if (r.error().empty() && !is_timestamp(out.generated_at)) {
    r.fail(fmt::format("generated_at \"{}\" is not YYYY-MM-DDTHH:MM:SSZ", out.generated_at));
  }
  r.text(doc, "layout", out.layout);
  // Only the two layout names "flat" and "catalog" are accepted.
  if (r.error().empty() && out.layout != "flat" && out.layout != "catalog") {
    r.fail(fmt::format("layout \"{}\" is neither \"flat\" nor \"catalog\"", out.layout));
  }
  if (const Json* source = r.object(doc, "source")) {
    r.set_where(" of `source`");
    r.number32(*source, "portal_dat_iteration", out.source.portal_dat_iteration);
    r.number32(*source, "cell_dat_iteration", out.source.cell_dat_iteration);
    r.number32(*source, "local_dat_iteration", out.source.local_dat_iteration);
    r.set_where("");
  }
  read_file_ref(r, doc, "manifest", out.manifest);
  read_file_ref(r, doc, "boot_pack", out.boot_pack);
  // A non-array catalogs records an error, and the loop condition then stops before any element is
  // indexed.
  if (const Json* catalogs = r.member(doc, "catalogs")) {
    if (!catalogs->is_array()) r.fail("member `catalogs` is not an array");
    // Each element must be an object with all five members. A CatalogRef is still pushed after a
    // member error, but the final check then discards the whole record.
    for (size_t i = 0; r.error().empty() && i < catalogs->size(); ++i) {
      const Json& c = (*catalogs)[i];
      if (!c.is_object()) {
        r.fail(fmt::format("catalogs[{}] is not an object", i));
        break;
      }
      r.set_where(fmt::format(" of catalogs[{}]", i));
      CatalogRef ref;
      r.text(c, "namespace", ref.ns);
      r.url(c, "url", ref.url);
      r.number(c, "size", ref.size);
      r.digest(c, "sha256", ref.sha256);
      r.number(c, "record_count", ref.record_count);
      r.set_where("");
      out.catalogs.push_back(std::move(ref));
    }
  }
  r.number(doc, "record_count", out.record_count);
  r.number(doc, "shard_count", out.shard_count);
  r.number(doc, "shard_bytes", out.shard_bytes);
  // previous must be present. A string must be a release id, null leaves out.previous empty, and
  // any other type fails.
  if (const Json* previous = r.member(doc, "previous")) {
    if (previous->is_string()) {
      out.previous = previous->get<std::string>();
      if (!is_release_id(*out.previous)) r.fail(fmt::format("previous \"{}\" is not a release id", *out.previous));
    } else if (!previous->is_null()) {
      r.fail("member `previous` is neither a string nor null");
    }
  }
  // Members not named above, such as an extra "pad", are never looked at and cause no error.
  if (!r.error().empty()) return std::unexpected(ReleaseError::format("release record: " + r.error()));
  return out;
}

}  // namespace release
