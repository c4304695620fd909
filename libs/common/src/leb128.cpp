#include "common/leb128.h"

namespace common {

std::expected<uint64_t, Leb128Error> read_uleb128(std::span<const uint8_t> stream, size_t& pos) {
  uint64_t value = 0;
  size_t at = pos;
  for (size_t i = 0; i < kMaxLeb128Bytes; ++i, ++at) {
    if (at >= stream.size()) return std::unexpected(Leb128Error::Truncated);
    const uint8_t byte = stream[at];
    // Of the tenth byte only bit 0 fits (bit 63); shifting the other bits out
    // drops them.
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      pos = at + 1;
      return value;
    }
  }
  return std::unexpected(Leb128Error::Overlong);
}

void write_uleb128(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace common
