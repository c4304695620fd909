/*
 * Writes and reads the catalog-layout manifest, which keeps the shared head but, in place of the
 * flat manifest's covers and shard map, carries a catalog version, a list of namespace labels and
 * URL templates. Writing goes through manifest_head_json and a single dump_pretty call. Reading
 * goes through parse_manifest_json, with a Shape that builds only the members listed below.
 */
#include "manifest/v2.h"

#include "json_reader.h"
#include "manifest_json.h"

namespace manifest {

BootPackV2 to_boot_pack_v2(BootPack pack) {
  // Keeps the pack's url, size and sha256; its covers list is not carried over.
  return BootPackV2{std::move(pack.url), pack.size, std::move(pack.sha256)};
}

// Replaces each '/' with '-' and leaves every other character as it is, so "a/b" becomes "a-b".
// Because of this, "a/b" and "a-b" end up with the same slug, which slug_conflict reports.
std::string namespace_slug(std::string_view label) {
  std::string out(label);
  for (char& c : out) {
    if (c == '/') c = '-';
  }
  return out;
}

std::expected<std::string, ManifestError> serialize_manifest_v2(const ManifestV2& manifest) {
  OrderedJson namespaces = OrderedJson::array();
  for (const std::string& ns : manifest.namespaces) namespaces.push_back(ns);

  OrderedJson doc = manifest_head_json(manifest);
  doc["catalog_version"] = manifest.catalog_version;
  doc["namespaces"] = std::move(namespaces);
  doc["shard_url_template"] = manifest.shard_url_template;
  // The member is always written, as null when absent, so the key appears in the output either
  // way. On read, optional_field accepts it missing or null.
  if (manifest.catalog_url_template) {
    doc["catalog_url_template"] = *manifest.catalog_url_template;
  } else {
    doc["catalog_url_template"] = nullptr;
  }
  return dump_pretty(doc);
}

namespace {

using json_reader::Reader;
using json_reader::Result;

Result read_boot_pack_v2(const Reader& reader, size_t node, BootPackV2& out) {
  // The boot pack here has only the three shared members, and covers is not read.
  return reader.read_struct(node, "struct BootPackV2", boot_pack_file_fields(reader, out.url, out.size, out.sha256));
}

// What parse_manifest_v2 reads; everything else is skipped unbuilt.
using Shape = json_reader::Shape;
constexpr Shape::Member kBootPackV2Members[] = {{"url", nullptr}, {"size", nullptr}, {"sha256", nullptr}};
const Shape kBootPackV2Shape{kBootPackV2Members};
// Every namespace element is kept as a node, and no element keeps children.
const Shape kNamespacesShape{{}, false, nullptr, true, nullptr};
const Shape::Member kManifestV2Members[] = {{"version", nullptr},
                                            {"generated_at", nullptr},
                                            {"source", &kSourceMetaShape},
                                            {"boot_pack", &kBootPackV2Shape},
                                            {"catalog_version", nullptr},
                                            {"namespaces", &kNamespacesShape},
                                            {"shard_url_template", nullptr},
                                            {"catalog_url_template", nullptr}};
const Shape kManifestV2Shape{kManifestV2Members};

}  // namespace

std::expected<ManifestV2, ManifestError> parse_manifest_v2(std::string_view json) {
  return parse_manifest_json<ManifestV2>(
      json, kManifestV2Shape, "struct ManifestV2", read_boot_pack_v2, [](const Reader& reader, ManifestV2& out) {
        return std::vector<json_reader::Field>{
            reader.field("catalog_version", out.catalog_version),
            reader.field("namespaces", out.namespaces),
            reader.field("shard_url_template", out.shard_url_template),
            reader.optional_field("catalog_url_template", out.catalog_url_template),
        };
      });
}

}  // namespace manifest
