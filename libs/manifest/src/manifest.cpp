/*
 * Computes SHA-256 digests through libcrypto, formats and parses shard keys, renders ManifestError
 * texts, and writes and reads the flat manifest. Writing builds the head as ordered JSON and then
 * splices the shard map in as text. Reading calls parse_document with a Shape limited to the known
 * members, then reads the tree through Reader::read_struct via parse_manifest_json. Keys in both
 * the shards map and boot_pack.covers are canonicalized on read, so different spellings of one
 * namespace and id become one string. The SourceMeta and boot-pack pieces defined here are also
 * used by the catalog-layout manifest.
 */
#include "manifest/manifest.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/io.h"
#include "common/try.h"
#include "json_reader.h"
#include "manifest_json.h"

namespace manifest {

// ---------------------------------------------------------------------------
// Digests and hex

std::array<uint8_t, 32> sha256_digest(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  static const uint8_t kNothing = 0;
  // An empty span may have a null data(), so libcrypto is always given a real pointer. With a size
  // of zero, that byte is never read.
  const uint8_t* data = bytes.empty() ? &kNothing : bytes.data();
  unsigned int length = 0;
  if (EVP_Digest(data, bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Only an allocation failure inside libcrypto gets here; a digest that
    // names shards cannot be made up.
    std::fputs("SHA-256 computation failed in libcrypto\n", stderr);
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::span<const uint8_t> bytes) { return hex_lower(sha256_digest(bytes)); }

// ---------------------------------------------------------------------------
// Shard keys

std::string format_shard_key(std::string_view ns, uint32_t file_id) {
  // Namespace "ns" and id 26 give "ns:0x0000001A".
  return fmt::format("{}:0x{:08X}", ns, file_id);
}

// Splits at the last colon, so the namespace may itself contain colons: "a:b:0x1a" gives namespace
// "a:b" and id 26. The tail must start with "0x" or "0X" and then hold hex digits, which may be in
// either case.
std::expected<ShardKey, ManifestError> parse_shard_key(std::string_view key) {
  const auto fail = [&] { return std::unexpected(ManifestError::invalid_shard_key(std::string(key))); };
  const size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view tail = key.substr(colon + 1);
  if (tail.size() < 2 || tail[0] != '0' || (tail[1] != 'x' && tail[1] != 'X')) return fail();
  tail.remove_prefix(2);
  // One leading '+' is skipped before from_chars, so "ns:0x+1a" is accepted and gives 26.
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  uint32_t value = 0;
  const char* end = tail.data() + tail.size();
  const auto [stop, error] = std::from_chars(tail.data(), end, value, 16);
  // Fails when no digits remain, on overflow past 32 bits, and on trailing characters that are not
  // hex, such as "ns:0x1g". Leading zeros are accepted.
  if (tail.empty() || error != std::errc() || stop != end) return fail();
  return ShardKey{std::string(key.substr(0, colon)), value};
}

// Reparses and reformats the key, so "ns:0X1a" becomes "ns:0x0000001A". Any key parse_shard_key
// rejects is returned as an InvalidShardKey error.
std::expected<std::string, ManifestError> canonical_shard_key(std::string_view key) {
  const ShardKey parsed = TRY(parse_shard_key(key));
  return format_shard_key(parsed.ns, parsed.file_id);
}

// ---------------------------------------------------------------------------
// ManifestError

ManifestError ManifestError::unsupported_version(uint32_t version) {
  return ManifestError(Kind::UnsupportedVersion, {}, version);
}
ManifestError ManifestError::invalid_shard_key(std::string key) {
  return ManifestError(Kind::InvalidShardKey, std::move(key));
}
ManifestError ManifestError::json(std::string message) { return ManifestError(Kind::Json, std::move(message)); }
ManifestError ManifestError::json_at(std::string message, uint64_t line, uint64_t column) {
  return ManifestError(Kind::Json, std::move(message), 0, line, column);
}

std::string ManifestError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedVersion: return fmt::format("unsupported manifest version {}", version_);
    case Kind::InvalidShardKey: return "invalid shard key " + common::debug_quoted(text_);
    case Kind::Json:
      if (!has_position()) return text_;
      // Json errors that carry a position get " at line L column C" appended. Errors without one
      // are returned as the bare message.
      return fmt::format("{} at line {} column {}", text_, line_, column_);
  }
  return "manifest error";
}

std::string ManifestError::debug_string() const {
  switch (kind_) {
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", version_);
    case Kind::InvalidShardKey: return fmt::format("InvalidShardKey({})", common::debug_quoted(text_));
    case Kind::Json:
      return fmt::format("Json(Error({}, line: {}, column: {}))", common::debug_quoted(text_), line_,
                         column_);
  }
  return "ManifestError";
}

// ---------------------------------------------------------------------------
// JSON shared by both manifests

OrderedJson source_meta_json(const SourceMeta& source) {
  // ordered_json keeps insertion order, so the three members are written in exactly this order.
  return {{"portal_dat_iteration", source.portal_dat_iteration},
          {"cell_dat_iteration", source.cell_dat_iteration},
          {"local_dat_iteration", source.local_dat_iteration}};
}

std::expected<std::string, ManifestError> dump_pretty(const OrderedJson& value) {
  try {
    // The strict error handler makes the writer throw, for example on a string that is not valid
    // UTF-8. The catch blocks below turn that into a Json error instead of letting it escape.
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.type_error.316] " tag.
    if (!what.empty() && what.front() == '[') {
      // Everything up to and including the first "] " is removed. A message without that tag is
      // kept whole.
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::unexpected(ManifestError::json(std::string(what)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ManifestError::json("out of memory while writing JSON"));
  }
}

namespace {
constexpr json_reader::Shape::Member kVersionMembers[] = {{"version", nullptr}};
// Only a member named "version" is built, as a bare scalar. Everything else is parsed for syntax
// and then dropped, so this works on a manifest of any layout.
const json_reader::Shape kVersionShape{kVersionMembers};
}  // namespace

std::expected<ManifestVersion, ManifestError> read_manifest_version(std::string_view json) {
  const json_reader::Document doc = TRY(json_reader::parse_document(json, kVersionShape));
  const json_reader::Node& root = doc.node(doc.root);
  ManifestVersion out;
  out.is_object = root.type == json_reader::Node::Type::Object;
  for (const auto& member : root.members) {
    const json_reader::Node& value = doc.node(member.value);
    // The shape keeps only "version" members, so each pass sees one of them, and with duplicates
    // the last one wins. A value that is not an Unsigned node, such as a negative number or a
    // string, gives nullopt. A root that is not an object has no members, so version stays unset.
    out.version = value.type == json_reader::Node::Type::Unsigned ? std::optional(value.unsigned_value) : std::nullopt;
  }
  return out;
}

namespace {
constexpr json_reader::Shape::Member kSourceMetaMembers[] = {
    {"portal_dat_iteration", nullptr}, {"cell_dat_iteration", nullptr}, {"local_dat_iteration", nullptr}};
}  // namespace
const json_reader::Shape kSourceMetaShape{kSourceMetaMembers};

json_reader::Result read_source_meta(const json_reader::Reader& reader, size_t node, SourceMeta& out) {
  return reader.read_struct(node, "struct SourceMeta",
                            {
                                reader.field("portal_dat_iteration", out.portal_dat_iteration),
                                reader.field("cell_dat_iteration", out.cell_dat_iteration),
                                reader.field("local_dat_iteration", out.local_dat_iteration),
                            });
}

// The returned Fields refer to url, size and sha256, so these must outlive the read_struct call
// that uses them.
std::array<json_reader::Field, 3> boot_pack_file_fields(const json_reader::Reader& reader, std::string& url,
                                                        uint64_t& size, std::string& sha256) {
  return {reader.field("url", url), reader.field("size", size), reader.field("sha256", sha256)};
}

// ---------------------------------------------------------------------------
// The flat manifest

namespace {

// Appends `text` as a JSON string exactly as dump_pretty would write it:
// printable ASCII other than '"' and '\\' verbatim, anything else through
// the JSON writer itself (escapes, UTF-8 checks and their error texts).
std::expected<void, ManifestError> append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII without '"' or '\\' is copied between quotes, which is the same text the
  // writer would produce. Anything else, such as "a\tb", goes through dump_pretty on a lone
  // string, which yields the escaped form or the writer's UTF-8 error.
  bool plain = true;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out += text;
    out.push_back('"');
    return {};
  }
  out += TRY(dump_pretty(OrderedJson(std::string(text))));
  return {};
}

}  // namespace

std::expected<std::string, ManifestError> serialize_manifest(const Manifest& manifest) {
  OrderedJson doc = manifest_head_json(manifest);
  OrderedJson& covers = doc["boot_pack"]["covers"] = OrderedJson::array();
  for (const std::string& key : manifest.boot_pack.covers) covers.push_back(key);
  doc["shards"] = OrderedJson::object();
  // At this point the dumped text ends with the empty shards object. With no shards that text is
  // already the whole manifest.
  std::string out = TRY(dump_pretty(doc));
  if (manifest.shards.empty()) return out;

  // The shard map is the bulk of the document: its members are written
  // straight into the text in the layout the JSON writer uses for them
  // (four and six spaces of indent), without building a JSON tree per record.
  // The document so far ends with the empty object: "shards": {} and "\n}".
  constexpr std::string_view kEmptyTail = "{}\n}";
  // If the writer ever lays out the tail differently, splicing would corrupt the document, so the
  // write fails instead.
  if (!std::string_view(out).ends_with(kEmptyTail)) {
    return std::unexpected(ManifestError::json("unexpected manifest layout"));
  }
  // Cuts off "{}\n}" and leaves the text ending just after `"shards": `. The reserve assumes about
  // 200 bytes per entry.
  out.resize(out.size() - kEmptyTail.size());
  out.reserve(out.size() + manifest.shards.size() * 200 + 8);
  out += "{\n";
  bool first = true;
  // manifest.shards is a std::map, so entries are written in ascending key order, each with
  // sha256, size and url at six spaces of indent.
  for (const auto& [key, entry] : manifest.shards) {
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    TRY_VOID(append_json_string(out, key));
    out += ": {\n      \"sha256\": ";
    TRY_VOID(append_json_string(out, entry.sha256));
    out += ",\n      \"size\": ";
    const fmt::format_int size_text(entry.size);
    out.append(size_text.data(), size_text.size());
    out += ",\n      \"url\": ";
    TRY_VOID(append_json_string(out, entry.url));
    out += "\n    }";
  }
  // Closes the shard map at two spaces of indent, then the root object, with no trailing newline,
  // which matches dump_pretty.
  out += "\n  }\n}";
  return out;
}

namespace {

using json_reader::Reader;
using json_reader::Result;

Result read_boot_pack(const Reader& reader, size_t node, BootPack& out) {
  const auto file = boot_pack_file_fields(reader, out.url, out.size, out.sha256);
  // read_struct takes a span, so the three shared fields and covers are gathered into one fixed
  // array.
  const std::array<json_reader::Field, 4> fields = {file[0], file[1], file[2], reader.field("covers", out.covers)};
  return reader.read_struct(node, "struct BootPack", fields);
}

Result read_shard_entry(const Reader& reader, size_t node, ShardEntry& out) {
  return reader.read_struct(node, "struct ShardEntry",
                            {
                                reader.field("sha256", out.sha256),
                                reader.field("size", out.size),
                                reader.field("url", out.url),
                            });
}

// A key as the manifest keeps it: canonical when it is a shard key at all.
std::string kept_key(std::string key) {
  // "ns:0x1a" is kept as "ns:0x0000001A". A key that does not parse as a shard key is kept exactly
  // as written.
  auto canonical = canonical_shard_key(key);
  return canonical ? std::move(*canonical) : std::move(key);
}

// Every member of the shards object is an entry; a key given twice (in any
// spelling) would make the manifest ambiguous, so it is refused rather than
// silently overwritten.
Result read_shards(const Reader& reader, size_t node, std::map<std::string, ShardEntry>& out) {
  const json_reader::Node& object = reader.doc().node(node);
  if (object.type != json_reader::Node::Type::Object) {
    return std::unexpected(reader.invalid_type(node, "a map"));
  }
  for (const auto& member : object.members) {
    // Duplicates are checked after canonicalization. If "ns:0x1a" follows "ns:0x0000001A", the
    // second is reported with both spellings, at the closing quote of the repeated key.
    std::string key = kept_key(member.key);
    if (out.contains(key)) {
      const std::string message = key == member.key
                                      ? fmt::format("duplicate shard key `{}`", member.key)
                                      : fmt::format("duplicate shard key `{}` (`{}`)", member.key, key);
      return std::unexpected(reader.error_at(message, member.key_end));
    }
    ShardEntry entry;
    // An entry is read only after its key passes the duplicate check. The first entry that fails
    // stops the whole read, and nothing is inserted for it.
    TRY_VOID(read_shard_entry(reader, member.value, entry));
    out.emplace(std::move(key), std::move(entry));
  }
  return {};
}


// What parse_manifest reads; everything else is skipped unbuilt.
using Shape = json_reader::Shape;
constexpr Shape::Member kShardEntryMembers[] = {{"sha256", nullptr}, {"size", nullptr}, {"url", nullptr}};
const Shape kShardEntryShape{kShardEntryMembers};
// Every member of shards is kept and built with the entry shape. Inside each entry, only sha256,
// size and url are kept.
const Shape kShardsShape{{}, true, &kShardEntryShape};
// Every element is kept as a node, and no element keeps children.
const Shape kStringListShape{{}, false, nullptr, true, nullptr};
const Shape::Member kBootPackMembers[] = {
    {"url", nullptr}, {"size", nullptr}, {"sha256", nullptr}, {"covers", &kStringListShape}};
const Shape kBootPackShape{kBootPackMembers};
const Shape::Member kManifestMembers[] = {{"version", nullptr},
                                          {"generated_at", nullptr},
                                          {"source", &kSourceMetaShape},
                                          {"boot_pack", &kBootPackShape},
                                          {"shards", &kShardsShape}};
const Shape kManifestShape{kManifestMembers};

}  // namespace

std::expected<Manifest, ManifestError> parse_manifest(std::string_view json) {
  auto manifest = parse_manifest_json<Manifest>(
      json, kManifestShape, "struct Manifest", read_boot_pack, [](const Reader& reader, Manifest& out) {
        return std::vector<json_reader::Field>{
            {"shards", true, [&](size_t v) { return read_shards(reader, v, out.shards); }},
        };
      });
  if (manifest) {
    // covers is canonicalized only after the whole read succeeded, the same way shard keys are.
    for (std::string& key : manifest->boot_pack.covers) key = kept_key(std::move(key));
  }
  return manifest;
}

}  // namespace manifest
