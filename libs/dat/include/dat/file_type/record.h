#pragma once
// The two entry points every asset record of this folder has:
//
//   static common::ReadResult<T> read(common::ByteCursor& cursor);
//       reads the record at the cursor's position, field by field;
//   static DatResult<T> unpack(std::span<const uint8_t> body);
//       decodes a whole record body from offset 0 through read(); bytes after
//       the last field are ignored, and a failure is DatError::BinRead
//       carrying the read error with its context entries, innermost first.
//
// Each record defines unpack as unpack_record<T>(body), so every whole-record
// decoder has the one form and the one failure.
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "common/cursor.h"
#include "dat/error.h"

namespace dat {

// Decodes `body` from offset 0 with T::read. Borrows `body` only for the call.
template <typename T>
DatResult<T> unpack_record(std::span<const uint8_t> body) {
  common::ByteCursor cursor(body);
  auto record = T::read(cursor);
  if (!record) return std::unexpected(DatError::bin_read(std::move(record).error()));
  return std::move(*record);
}

}  // namespace dat
