/*
 * Converts release pointers to and from JSON text and works with the UTC times they carry.
 * parse_pointer bounds the size and nesting before parsing. A root document without "record" goes
 * to parse_release and becomes a legacy pointer that references the exact bytes read. Any other
 * pointer must name its own release folder's release file as its record. parse_utc and format_utc
 * convert between the 20-character form and seconds since 1970, and is_expired relies on
 * parse_utc.
 */
#include "release/pointer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <span>

#include "common/hex.h"
#include "common/json_bounds.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"

namespace release {

namespace {

using Json = nlohmann::ordered_json;

// Views the same memory without copying, so the span is valid only while `text` is.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::expected<ReleasePointer, ReleaseError> fail(std::string what) {
  return std::unexpected(ReleaseError::format("release pointer: " + std::move(what)));
}

}  // namespace

std::expected<std::string, ReleaseError> serialize_pointer(const ReleasePointer& pointer) {
  // ordered_json keeps insertion order, so members are written as id, sequence, expires, record.
  Json doc = Json::object();
  doc["id"] = pointer.id;
  doc["sequence"] = pointer.sequence;
  doc["expires"] = pointer.expires ? Json(*pointer.expires) : Json(nullptr);
  doc["record"] = {{"url", pointer.record.url}, {"size", pointer.record.size}, {"sha256", pointer.record.sha256}};
  try {
    // The strict handler throws on strings that are not valid UTF-8. That error is caught here and
    // returned as a Format error.
    return doc.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ReleaseError::format(std::string("release pointer: ") + e.what()));
  }
}

std::expected<ReleasePointer, ReleaseError> parse_pointer(std::string_view json) {
  if (json.size() > kMaxPointerBytes) {
    return fail(fmt::format("{} bytes, more than the {} a pointer may hold", json.size(), kMaxPointerBytes));
  }
  // Oversized or too deeply nested text is refused before the parser sees it.
  if (auto bounded = common::check_json_bounds(json, {kMaxPointerBytes, common::kMaxJsonDepth}); !bounded) {
    return fail(bounded.error().to_string());
  }
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded()) return fail("not valid JSON");
  if (!doc.is_object()) return fail("not a JSON object");
  // Only the presence of "record" decides the legacy path. The legacy pointer keeps sequence 0 and
  // no expiry, and its record is the release-folder path for the record's id, with the size and
  // SHA-256 of the raw text.
  if (!doc.contains("record")) {
    // Written before pointers: the root holds the current release's record.
    auto record = parse_release(json);
    if (!record) return std::unexpected(record.error());
    ReleasePointer legacy;
    legacy.id = record->id;
    legacy.legacy = true;
    legacy.record = FileRef{manifest::paths::release_path(record->id, manifest::paths::kReleaseFile), json.size(),
                            manifest::sha256_hex(as_bytes(json))};
    return legacy;
  }
  ReleasePointer out;
  const auto id = doc.find("id");
  // The id must have release-id shape before it is used below to build the expected record url.
  if (id == doc.end() || !id->is_string() || !is_release_id(id->get<std::string>())) {
    return fail("member `id` is not a release id");
  }
  out.id = id->get<std::string>();
  const auto sequence = doc.find("sequence");
  // is_number_unsigned rejects negative and fractional numbers. 0 is refused because sequence 0
  // marks a legacy root.
  if (sequence == doc.end() || !sequence->is_number_unsigned() || sequence->get<uint64_t>() == 0) {
    return fail("member `sequence` is not an integer of at least 1");
  }
  out.sequence = sequence->get<uint64_t>();
  const auto expires = doc.find("expires");
  // The member must be present; null means the pointer never expires.
  if (expires == doc.end()) return fail("missing member `expires`");
  if (expires->is_string()) {
    out.expires = expires->get<std::string>();
    if (!parse_utc(*out.expires)) return fail(fmt::format("expires \"{}\" is not YYYY-MM-DDTHH:MM:SSZ", *out.expires));
  } else if (!expires->is_null()) {
    return fail("member `expires` is neither a time nor null");
  }
  const auto& record = doc["record"];
  if (!record.is_object()) return fail("member `record` is not an object");
  const auto url = record.find("url");
  const auto size = record.find("size");
  const auto sha256 = record.find("sha256");
  // Requiring exactly release_path(id, kReleaseFile) ties the pointer to its own id's folder, so
  // it cannot name another release's record.
  if (url == record.end() || !url->is_string() ||
      url->get<std::string>() != manifest::paths::release_path(out.id, manifest::paths::kReleaseFile)) {
    return fail(fmt::format("record url is not {}", manifest::paths::release_path(out.id, manifest::paths::kReleaseFile)));
  }
  if (size == record.end() || !size->is_number_unsigned()) return fail("record size is not an unsigned integer");
  if (sha256 == record.end() || !sha256->is_string() || !common::is_lower_hex(sha256->get<std::string>(), 64)) {
    return fail("record sha256 is not 64 lowercase hex digits");
  }
  out.record = FileRef{url->get<std::string>(), size->get<uint64_t>(), sha256->get<std::string>()};
  return out;
}

std::string pointer_comment(const ReleasePointer& pointer) {
  return fmt::format("id:{} sequence:{}", pointer.id, pointer.sequence);
}

// For example, "2027-01-11T18:30:00Z" has 20 characters, with separators at positions 4, 7, 10,
// 13, 16 and 19 and digits elsewhere.
std::optional<int64_t> parse_utc(std::string_view t) {
  if (t.size() != 20) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    // '0' here stands for "any digit" in the check below.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : '0';
    if (want == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != want) return std::nullopt;
  }
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))), day(static_cast<unsigned>(num(8, 2)))};
  // date.ok() rejects dates such as 02-30. A seconds value of 60 is accepted and rolls over into
  // the next minute.
  if (!date.ok() || num(11, 2) > 23 || num(14, 2) > 59 || num(17, 2) > 60) return std::nullopt;
  const sys_seconds at = sys_days(date) + hours(num(11, 2)) + minutes(num(14, 2)) + seconds(num(17, 2));
  return at.time_since_epoch().count();
}

std::string format_utc(int64_t unix_seconds) {
  using namespace std::chrono;
  // Clamping to 0 through 9999-12-31T23:59:59 keeps the result in the same four-digit-year shape
  // that parse_utc accepts.
  constexpr sys_seconds kLast = sys_days(year(9999) / December / 31) + days(1) - 1s;
  const sys_seconds when{seconds(std::clamp<int64_t>(unix_seconds, 0, kLast.time_since_epoch().count()))};
  const sys_days day_of = floor<days>(when);
  const year_month_day date(day_of);
  const hh_mm_ss time(when - day_of);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

bool is_expired(const ReleasePointer& pointer, int64_t now) {
  if (!pointer.expires) return false;
  const auto at = parse_utc(*pointer.expires);
  // An expiry that does not parse counts as expired.
  return !at || now >= *at;
}

}  // namespace release
