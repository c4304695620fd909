#pragma once
// Hexadecimal text of bytes, high nibble first: lowercase when written,
// either case when read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Appends two digits per byte to `out`.
void append_hex_lower(std::string& out, std::span<const uint8_t> bytes);

// Two digits per byte: {0xAB, 0x01} -> "ab01".
std::string hex_lower(std::span<const uint8_t> bytes);

// Whether every character of `text` is a lowercase hex digit (0-9, a-f);
// with `length`, also that there are exactly that many.
bool is_lower_hex(std::string_view text);
bool is_lower_hex(std::string_view text, size_t length);

// The value of one hex digit of either case, or nothing.
std::optional<uint8_t> hex_digit_value(char c);

// Decodes `text`, two digits of either case per byte, into `out`; false,
// with `out` unspecified, unless `text` is exactly 2 * out.size() digits.
bool parse_hex_into(std::string_view text, std::span<uint8_t> out);

// The bytes `text` spells: "ab01" -> {0xAB, 0x01}; nothing for an odd
// length or a character that is not a hex digit.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);

// The same for text of exactly 2 * N digits.
template <size_t N>
std::optional<std::array<uint8_t, N>> parse_hex_array(std::string_view text) {
  std::array<uint8_t, N> out{};
  if (!parse_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace common
