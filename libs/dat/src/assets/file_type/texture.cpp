#include "dat/file_type/texture.h"

namespace dat {

common::ReadResult<Texture> Texture::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "Texture", kTextureLocation);
  Texture t;
  t.id = READ_FIELD(scope, "id", cursor.read_u32());
  t.unknown = READ_FIELD(scope, "_unknown", cursor.read_u32());
  t.width = READ_FIELD(scope, "width", cursor.read_u32());
  t.height = READ_FIELD(scope, "height", cursor.read_u32());
  t.format_raw = READ_FIELD(scope, "format_raw", cursor.read_u32());
  auto length = cursor.read_i32_count();
  if (!length && length.error().kind() == common::ReadError::Kind::Assertion) {
    // A negative length is reported at the position after it, without a field entry.
    cursor.seek(scope.start());
    return std::unexpected(std::move(length).error());
  }
  const uint32_t source_size = READ_FIELD(scope, "length", std::move(length));
  // The length is checked against the bytes present before anything is
  // copied, so a huge length costs nothing.
  auto source = cursor.read_span(source_size);
  if (!source) {
    return std::unexpected(scope.fail(common::ReadError::end_of_data("not enough bytes in reader"), "source_data"));
  }
  t.source_data.assign(source->begin(), source->end());
  if (uses_palette(t.format_raw)) {
    t.default_palette_id = READ_FIELD(scope, "default_palette_id", cursor.read_u32());
  }
  return t;
}

DatResult<Texture> Texture::unpack(std::span<const uint8_t> body) { return unpack_record<Texture>(body); }

}  // namespace dat
