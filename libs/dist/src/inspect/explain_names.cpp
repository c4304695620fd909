// The words of an explanation: key, landblock, reason and record-type names.
#include <fmt/format.h>

#include "dist/inspect/explain.h"
#include "manifest/manifest.h"

namespace dist {

using dat::ResourceKey;

// Uppercase hex padded to four digits: 0x2A prints as 0x002A, and wider values print all their
// digits.
std::string landblock_text(uint32_t landblock) { return fmt::format("0x{:04X}", landblock); }

std::string key_text(const ResourceKey& key) { return manifest::format_shard_key(key.label, key.file_id); }

std::string reason_class_name(const KeptRecord& record) {
  switch (record.reason) {
    case ReasonClass::Essential: return "essential";
    case ReasonClass::Terrain: return "terrain";
    case ReasonClass::LandblockInfo: return "landblock info";
    // A walk record is named by the role of the edge that first reached it, matching the
    // walk_role_name tallies.
    case ReasonClass::Walk: return std::string(dat::walk_role_name(record.edge.role));
  }
  return "unknown";
}

std::string reason_text(const KeptRecord& record) {
  switch (record.reason) {
    case ReasonClass::Essential: return "essential";
    case ReasonClass::Terrain: return "terrain of landblock " + landblock_text(record.landblock);
    case ReasonClass::LandblockInfo: return "landblock info of " + landblock_text(record.landblock);
    case ReasonClass::Walk:
      return fmt::format("{} reached from {}", dat::walk_role_name(record.edge.role), key_text(record.edge.parent));
  }
  return "unknown";
}

std::string record_type_name(const ResourceKey& key) {
  if (key.label == kPortalNamespace) {
    // Portal records are named by the top byte of file_id: 0x06001234 gives "texture".
    switch (key.file_id >> 24) {
      case 0x01: return "graphics object";
      case 0x02: return "setup model";
      case 0x04: return "palette";
      case 0x05: return "surface texture";
      case 0x06: return "texture";
      case 0x08: return "surface";
      case 0x0E: return "table";
      default: break;
    }
  } else if (key.label == kCellNamespace) {
    // Cell records are named by their low 16 bits; any other low value falls through to the
    // generic form.
    if ((key.file_id & 0xFFFF) == 0xFFFF) return "landblock terrain";
    if ((key.file_id & 0xFFFF) == 0xFFFE) return "landblock info";
  }
  // Fallback: the label and the top byte in two hex digits, as "<label> 0x01".
  return fmt::format("{} 0x{:02X}", key.label, key.file_id >> 24);
}

}  // namespace dist
