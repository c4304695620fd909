/*
 * Decodes a surface-texture body: an id, a u32, one byte, and then the textures field. That field
 * is a signed 32-bit count, which read_i32_count refuses when negative, followed by that many u32
 * texture ids.
 */
#include "dat/file_type/surface_texture.h"

#include "common/try.h"

namespace dat {

namespace {

// The count and the ids of the 'textures' field; a negative count is refused.
common::ReadResult<std::vector<uint32_t>> read_texture_list(common::ByteCursor& cursor) {
  const uint32_t count = TRY(cursor.read_i32_count());
  return common::read_list(cursor, count, &common::ByteCursor::read_u32);
}

}  // namespace

common::ReadResult<SurfaceTexture> SurfaceTexture::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "SurfaceTexture", kSurfaceTextureLocation);
  SurfaceTexture t;
  t.id = READ_FIELD(scope, "id", cursor.read_u32());
  t.unknown_int = READ_FIELD(scope, "unknown_int", cursor.read_u32());
  t.unknown_byte = READ_FIELD(scope, "unknown_byte", cursor.read_u8());
  t.textures = READ_FIELD(scope, "textures", read_texture_list(cursor));
  return t;
}

DatResult<SurfaceTexture> SurfaceTexture::unpack(std::span<const uint8_t> body) {
  return unpack_record<SurfaceTexture>(body);
}

}  // namespace dat
