#pragma once
// Lowercase hexadecimal text of bytes, high nibble first.
#include <cstdint>
#include <span>
#include <string>

namespace common {

// Appends two digits per byte to `out`.
void append_hex_lower(std::string& out, std::span<const uint8_t> bytes);

// Two digits per byte: {0xAB, 0x01} -> "ab01".
std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace common
