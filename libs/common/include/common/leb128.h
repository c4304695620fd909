#pragma once
// Unsigned LEB128: seven bits a byte, low group first, the high bit set on
// every byte but the last. A 64-bit value takes at most ten bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace common {

inline constexpr size_t kMaxLeb128Bytes = 10;

enum class Leb128Error {
  Truncated,  // the stream ends before a byte without the high bit
  Overlong,   // the tenth byte still has the high bit: no 64-bit value is that long
};

// Reads the value starting at `pos`; on success advances `pos` past it, on
// failure leaves it as it was. Of the tenth byte only bit 0 counts (it
// becomes bit 63); longer-than-shortest forms read as their value.
std::expected<uint64_t, Leb128Error> read_uleb128(std::span<const uint8_t> stream, size_t& pos);

// Appends the shortest form of `value`.
void write_uleb128(std::vector<uint8_t>& out, uint64_t value);

}  // namespace common
