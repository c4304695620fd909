/*
 * Decodes a landblock-info body. LandblockInfo::read reads an id and a cell count, then a counted
 * list of Stab objects, then a u16 building count and a pack mask, then that many BuildInfo
 * records, each with its own counted PortalInternal list. Every reader moves the one shared cursor
 * forward in file order, so each must consume exactly its own bytes or every later field is
 * misread. Each record opens a RecordScope under kLandblockLocation, so a failure names the record
 * and the field. unpack passes a whole body to unpack_record.
 */
#include "dat/file_type/landblock.h"

namespace dat {

// Frames here are read under kLandblockLocation, so their errors point at the landblock location
// and not at a generic one.
common::ReadResult<common::Frame> read_landblock_frame(common::ByteCursor& cursor) {
  return common::Frame::read(cursor, kLandblockLocation);
}

common::ReadResult<Stab> Stab::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "Stab", kLandblockLocation);
  Stab s;
  s.id = READ_FIELD(scope, "id", cursor.read_u32());
  s.frame = READ_FIELD(scope, "frame", read_landblock_frame(cursor));
  return s;
}

common::ReadResult<PortalInternal> PortalInternal::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "PortalInternal", kLandblockLocation);
  PortalInternal p;
  p.flags = READ_FIELD(scope, "flags", cursor.read_u16());
  p.other_cell_id = READ_FIELD(scope, "other_cell_id", cursor.read_u16());
  p.other_portal_id = READ_FIELD(scope, "other_portal_id", cursor.read_u16());
  const uint16_t num_stabs = READ_FIELD(scope, "num_stabs", cursor.read_u16());
  // The list is num_stabs u16 ids after 8 fixed bytes. An odd count leaves 2 bytes of padding for
  // the skip below. For example, 3 stabs take 6 bytes and (6 & 2) = 2 is skipped, while 4 stabs
  // take 8 bytes and 0 is skipped.
  p.stab_list = READ_FIELD(scope, "stab_list", common::read_list(cursor, num_stabs, &common::ByteCursor::read_u16));
  // Keeps the record a multiple of 4 bytes. Not checked: the padding of the
  // record's last portal may lie beyond the data.
  cursor.skip((static_cast<uint64_t>(num_stabs) * 2) & 2);
  return p;
}

// Portals are read through PortalInternal::read, which also skips each portal's padding. The next
// portal therefore starts on the 4-byte step that the format expects.
common::ReadResult<BuildInfo> BuildInfo::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "BuildInfo", kLandblockLocation);
  BuildInfo b;
  b.model_id = READ_FIELD(scope, "model_id", cursor.read_u32());
  b.frame = READ_FIELD(scope, "frame", read_landblock_frame(cursor));
  b.num_leaves = READ_FIELD(scope, "num_leaves", cursor.read_u32());
  const uint32_t num_portals = READ_FIELD(scope, "num_portals", cursor.read_u32());
  b.portals = READ_FIELD(scope, "portals", common::read_list(cursor, num_portals, &PortalInternal::read));
  return b;
}

common::ReadResult<RestrictionTable> RestrictionTable::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "RestrictionTable", kLandblockLocation);
  // The count is a u16, so a table holds at most 65535 pairs of 8 bytes each. The u16 read after
  // it is discarded but must still be consumed.
  const uint16_t count = READ_FIELD(scope, "count", cursor.read_u16());
  (void)READ_FIELD(scope, "_bucket_size", cursor.read_u16());
  // All pairs are read before the map is built, so a short table builds nothing.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t key = READ_FIELD(scope, "tables", cursor.read_u32());
    const uint32_t value = READ_FIELD(scope, "tables", cursor.read_u32());
    pairs.emplace_back(key, value);
  }
  RestrictionTable t;
  // insert_or_assign keeps the last value for a key that repeats, and the map ends up smaller than
  // count.
  for (const auto& [key, value] : pairs) t.tables.insert_or_assign(key, value);
  return t;
}

common::ReadResult<LandblockInfo> LandblockInfo::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "LandblockInfo", kLandblockLocation);
  LandblockInfo info;
  info.id = READ_FIELD(scope, "id", cursor.read_u32());
  info.num_cells = READ_FIELD(scope, "num_cells", cursor.read_u32());
  const uint32_t num_objects = READ_FIELD(scope, "num_objects", cursor.read_u32());
  info.objects = READ_FIELD(scope, "objects", common::read_list(cursor, num_objects, &Stab::read));
  // The building count is a u16 while the object count is a u32. pack_mask lies between the
  // building count and the buildings, so the order of these two reads matters.
  const uint16_t num_buildings = READ_FIELD(scope, "num_buildings", cursor.read_u16());
  info.pack_mask = READ_FIELD(scope, "pack_mask", cursor.read_u16());
  info.buildings = READ_FIELD(scope, "buildings", common::read_list(cursor, num_buildings, &BuildInfo::read));
  // Only bit 0 of pack_mask is tested here. When it is clear, restriction_tables keeps its default
  // and the record ends after the buildings.
  if (info.pack_mask & 1u) {
    info.restriction_tables = READ_FIELD(scope, "restriction_tables", RestrictionTable::read(cursor));
  }
  return info;
}

DatResult<LandblockInfo> LandblockInfo::unpack(std::span<const uint8_t> body) {
  return unpack_record<LandblockInfo>(body);
}

}  // namespace dat
