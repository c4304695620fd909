#pragma once
// JSON pieces shared by the flat and the catalog-layout manifests.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/try.h"
#include "json_reader.h"
#include "manifest/manifest.h"

namespace manifest {

// Members are kept in insertion order, which is the declaration order.
using OrderedJson = nlohmann::ordered_json;

OrderedJson source_meta_json(const SourceMeta& source);

// Two-space pretty printing, UTF-8 unescaped, no trailing newline; a writer
// exception (e.g. a string that is not UTF-8) becomes a Json error.
std::expected<std::string, ManifestError> dump_pretty(const OrderedJson& value);

// The shape of what read_source_meta reads (for parse_document).
extern const json_reader::Shape kSourceMetaShape;
json_reader::Result read_source_meta(const json_reader::Reader& reader, size_t node, SourceMeta& out);

// The members a boot pack has in both layouts: `url`, `size`, `sha256`.
std::array<json_reader::Field, 3> boot_pack_file_fields(const json_reader::Reader& reader, std::string& url,
                                                        uint64_t& size, std::string& sha256);

// The members both manifests begin with, in their order: `version`,
// `generated_at`, `source`, and `boot_pack` with its `url`, `size` and
// `sha256` (the flat layout appends its `covers`).
template <typename M>
OrderedJson manifest_head_json(const M& manifest) {
  OrderedJson boot = OrderedJson::object();
  boot["url"] = manifest.boot_pack.url;
  boot["size"] = manifest.boot_pack.size;
  boot["sha256"] = manifest.boot_pack.sha256;
  OrderedJson doc = OrderedJson::object();
  doc["version"] = manifest.version;
  doc["generated_at"] = manifest.generated_at;
  doc["source"] = source_meta_json(manifest.source);
  doc["boot_pack"] = std::move(boot);
  return doc;
}

// Parses `json`, building what `shape` describes, and reads its root as the
// object `name`: first the members both manifests begin with (`version`,
// `generated_at`, `source`, and `boot_pack` through `read_boot_pack`), then
// the fields `more(reader, out)` returns, in that order.
template <typename M, typename ReadBootPack, typename More>
std::expected<M, ManifestError> parse_manifest_json(std::string_view json, const json_reader::Shape& shape,
                                                    std::string_view name, ReadBootPack read_boot_pack, More more) {
  if (json.size() > kMaxManifestBytes) {
    return std::unexpected(ManifestError::json(
        fmt::format("manifest is {} bytes, over the {}-byte limit", json.size(), kMaxManifestBytes)));
  }
  const json_reader::Document doc = TRY(json_reader::parse_document(json, shape));
  const json_reader::Reader reader(doc);
  M out;
  std::vector<json_reader::Field> fields = {
      reader.field("version", out.version),
      reader.field("generated_at", out.generated_at),
      {"source", true, [&](size_t v) { return read_source_meta(reader, v, out.source); }},
      {"boot_pack", true, [&](size_t v) { return read_boot_pack(reader, v, out.boot_pack); }},
  };
  for (json_reader::Field& field : more(reader, out)) fields.push_back(std::move(field));
  TRY_VOID(reader.read_struct(doc.root, name, fields));
  return out;
}

}  // namespace manifest
