#pragma once
// Parsing of the numbers that command lines accept: decimal, or hexadecimal
// after a "0x"/"0X" prefix.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// The value of `text` if it is a whole number no greater than `max`; nothing
// for an empty text, a sign, any other character, or a value above `max`.
inline std::optional<uint64_t> parse_number(std::string_view text, uint64_t max = UINT64_MAX) {
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign for an unsigned type; an empty text is no number.
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

}  // namespace common
