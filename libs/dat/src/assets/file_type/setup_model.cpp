/*
 * Decodes setup-model bodies. SetupModel::read reads an id, flags and a part count, the part ids,
 * and optional per-part arrays chosen by flag bits. After those come two keyed location tables,
 * keyed placements, cylinder spheres, spheres, fixed scalars, two spheres, keyed lights and
 * optional ids. The part count read near the start also sets how many frames each placement's
 * AnimationFrame holds. Each frame is followed by hooks, and each hook's body length depends on
 * its type. Only LocationType, CylSphere and LightInfo open a RecordScope; the other readers pass
 * errors up unchanged through TRY.
 */
#include "dat/file_type/setup_model.h"

#include <fmt/format.h>

#include "common/try.h"
#include "dat/graphics.h"

namespace dat {

common::ReadResult<LocationType> LocationType::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "LocationType", kSetupModelLocation);
  LocationType l;
  l.part_id = READ_FIELD(scope, "part_id", cursor.read_u32());
  l.frame = READ_FIELD(scope, "frame", read_graphics_frame(cursor));
  return l;
}

common::ReadResult<CylSphere> CylSphere::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "CylSphere", kSetupModelLocation);
  CylSphere c;
  c.origin = READ_FIELD(scope, "origin", common::Vector3::read(cursor));
  c.radius = READ_FIELD(scope, "radius", cursor.read_f32());
  c.height = READ_FIELD(scope, "height", cursor.read_f32());
  return c;
}

common::ReadResult<LightInfo> LightInfo::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "LightInfo", kSetupModelLocation);
  LightInfo l;
  l.viewer_space_location = READ_FIELD(scope, "viewer_space_location", read_graphics_frame(cursor));
  l.color = READ_FIELD(scope, "color", cursor.read_u32());
  l.intensity = READ_FIELD(scope, "intensity", cursor.read_u32());
  l.falloff = READ_FIELD(scope, "falloff", cursor.read_u32());
  l.cone_angle = READ_FIELD(scope, "cone_angle", cursor.read_u32());
  return l;
}

// Gives the body length that follows a hook's 8-byte type and param for each fixed-size type.
// read_hook dereferences the result after excluding only types at or above
// kFirstUnsupportedHookType and the variable-body type. Every other type below that bound
// therefore needs a case here.
std::optional<uint32_t> animation_hook_body_size(uint32_t hook_type) {
  switch (hook_type) {
    case 0: case 4: case 17:
      return 0;
    case 1: case 2: case 6: case 14: case 15: case 16: case 18: case 25:
      return 4;
    case 12: case 19: case 23:
      return 8;
    case 8: case 10: case 20: case 22: case 24:
      return 12;
    case 7: case 9: case 11: case 21:
      return 16;
    case 3:
      return 28;
    case 13: case 26:
      return 40;
    default:
      return std::nullopt;  // type 5 (variable body) and unsupported types
  }
}

namespace {

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

common::ReadResult<AnimationHook> read_hook(common::ByteCursor& cursor) {
  // start is the hook's first byte. Both the error position (start + 8, just past type and param)
  // and the padding are measured from it.
  const uint64_t start = cursor.position();
  AnimationHook hook;
  hook.hook_type = TRY(cursor.read_u32());
  hook.hook_param = TRY(cursor.read_u32());
  if (hook.hook_type >= kFirstUnsupportedHookType) {
    return std::unexpected(common::ReadError::custom(
        fmt::format("Unsupported AnimationHook type: 0x{:08X}", hook.hook_type), start + 8));
  }
  if (hook.hook_type == kVariableBodyHookType) {
    // The variable body is 1 byte and then a u16. If bit 15 of that u16, read little-endian, is
    // set, 2 more bytes follow. All of these bytes go into payload, which never holds the 8-byte
    // header.
    append(hook.payload, TRY(cursor.read_span(1)));
    auto first = TRY(cursor.read_span(2));
    append(hook.payload, first);
    if (common::load_u16_le(first.data()) & 0x8000u) append(hook.payload, TRY(cursor.read_span(2)));
  } else {
    append(hook.payload, TRY(cursor.read_span(*animation_hook_body_size(hook.hook_type))));
  }
  // Padding up to a multiple of 4 from the hook's first byte; it must be present.
  const uint64_t used = cursor.position() - start;
  // Every fixed size in the table is a multiple of 4, so only variable-body hooks need padding.
  // Without the extra bytes, 8+1+2 = 11 reads 1 more byte; with them, 8+1+2+2 = 13 reads 3 more.
  if (used % 4 != 0) append(hook.payload, TRY(cursor.read_span(4 - used % 4)));
  return hook;
}

// `count` pairs of a u32 key and a value read by `read_value`; a repeated
// key keeps its last value. Like read_list, nothing is sized by the count.
template <typename T, typename ReadValue>
common::ReadResult<std::map<uint32_t, T>> read_keyed(common::ByteCursor& cursor, uint32_t count,
                                                     ReadValue read_value) {
  std::map<uint32_t, T> table;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t key = TRY(cursor.read_u32());
    // Each key is read before its value. If the value fails, the pairs read so far are dropped
    // with the error.
    table.insert_or_assign(key, TRY(read_value(cursor)));
  }
  return table;
}

// A count u32, then that many keyed values.
template <typename T>
common::ReadResult<std::map<uint32_t, T>> read_keyed_table(common::ByteCursor& cursor) {
  const uint32_t count = TRY(cursor.read_u32());
  return read_keyed<T>(cursor, count, &T::read);
}

}  // namespace

// num_parts comes from the enclosing SetupModel and not from this record, so each frame holds
// exactly one graphics frame per part. A u32 hook count follows.
common::ReadResult<AnimationFrame> AnimationFrame::read(common::ByteCursor& cursor, uint32_t num_parts) {
  AnimationFrame frame;
  frame.frames = TRY(common::read_list(cursor, num_parts, &read_graphics_frame));
  const uint32_t num_hooks = TRY(cursor.read_u32());
  frame.hooks = TRY(common::read_list(cursor, num_hooks, &read_hook));
  return frame;
}

common::ReadResult<SetupModel> SetupModel::read(common::ByteCursor& cursor) {
  SetupModel m;
  m.id = TRY(cursor.read_u32());
  m.flags = TRY(cursor.read_u32());
  // This single count sizes the part ids, both optional per-part arrays and every placement frame.
  const uint32_t num_parts = TRY(cursor.read_u32());
  m.parts = TRY(common::read_list(cursor, num_parts, &common::ByteCursor::read_u32));
  // Flag bit 0 adds a u32 per part and bit 1 adds a Vector3 per part. When both are set, the u32s
  // come first. Other flag bits change nothing in this reader.
  if (m.flags & 1u) m.part_u32s = TRY(common::read_list(cursor, num_parts, &common::ByteCursor::read_u32));
  if (m.flags & 2u) m.part_vectors = TRY(common::read_list(cursor, num_parts, &common::Vector3::read));

  m.location_table_1 = TRY(read_keyed_table<LocationType>(cursor));
  m.location_table_2 = TRY(read_keyed_table<LocationType>(cursor));

  // The placement count is signed in the data. A negative value is refused at the position just
  // after the count, which makes the later cast to uint32_t exact.
  const int32_t num_placements = TRY(cursor.read_i32());
  if (num_placements < 0) {
    return std::unexpected(common::ReadError::custom(
        fmt::format("SetupModel 0x{:08X} declared negative placement count {}", m.id, num_placements),
        cursor.position()));
  }
  // The lambda captures num_parts so that read_keyed can call it with only a cursor.
  const auto read_placement = [num_parts](common::ByteCursor& c) -> common::ReadResult<PlacementType> {
    return PlacementType{TRY(AnimationFrame::read(c, num_parts))};
  };
  m.placements = TRY(read_keyed<PlacementType>(cursor, static_cast<uint32_t>(num_placements), read_placement));

  const uint32_t num_cyl_spheres = TRY(cursor.read_u32());
  m.cyl_spheres = TRY(common::read_list(cursor, num_cyl_spheres, &CylSphere::read));
  const uint32_t num_spheres = TRY(cursor.read_u32());
  m.spheres = TRY(common::read_list(cursor, num_spheres, &common::Sphere::read));

  // scalars and optional_ids are fixed-size arrays. Their lengths come from the types, with no
  // count in the data.
  for (auto& scalar : m.scalars) scalar = TRY(cursor.read_u32());
  m.sphere_1 = TRY(common::Sphere::read(cursor));
  m.sphere_2 = TRY(common::Sphere::read(cursor));

  m.lights = TRY(read_keyed_table<LightInfo>(cursor));

  for (auto& id : m.optional_ids) {
    const uint32_t value = TRY(cursor.read_u32());
    // A stored zero becomes nullopt, so a zero id cannot be told apart from an absent one.
    id = value == 0 ? std::nullopt : std::optional<uint32_t>(value);
  }
  return m;
}

// The whole body goes to unpack_record, which drives SetupModel::read over it.
DatResult<SetupModel> SetupModel::unpack(std::span<const uint8_t> body) { return unpack_record<SetupModel>(body); }

}  // namespace dat
