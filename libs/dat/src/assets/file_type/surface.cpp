/*
 * Decodes a surface body. surface_type decides through has_texture_refs whether a TextureRefs pair
 * (two u32 ids) or a single u32 color value follows. Three u32 fields shared by both cases come
 * after that.
 */
#include "dat/file_type/surface.h"

namespace dat {

common::ReadResult<TextureRefs> TextureRefs::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "TextureRefs", kSurfaceLocation);
  TextureRefs r;
  r.orig_texture_id = READ_FIELD(scope, "orig_texture_id", cursor.read_u32());
  r.orig_palette_id = READ_FIELD(scope, "orig_palette_id", cursor.read_u32());
  return r;
}

common::ReadResult<Surface> Surface::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "Surface", kSurfaceLocation);
  Surface s;
  s.surface_type = READ_FIELD(scope, "surface_type", cursor.read_u32());
  // Only one of texture_refs and color_value is read, and the other keeps its default. Both cases
  // leave the cursor 4 or 8 bytes further before translucency.
  if (has_texture_refs(s.surface_type)) {
    s.texture_refs = READ_FIELD(scope, "texture_refs", TextureRefs::read(cursor));
  } else {
    s.color_value = READ_FIELD(scope, "color_value", cursor.read_u32());
  }
  s.translucency = READ_FIELD(scope, "translucency", cursor.read_u32());
  s.luminosity = READ_FIELD(scope, "luminosity", cursor.read_u32());
  s.diffuse = READ_FIELD(scope, "diffuse", cursor.read_u32());
  return s;
}

DatResult<Surface> Surface::unpack(std::span<const uint8_t> body) { return unpack_record<Surface>(body); }

}  // namespace dat
