/*
 * Encodes bytes as lowercase hex, checks that text is lowercase hex, and decodes hex in either
 * case into bytes.
 */
#include "common/hex.h"

#include <algorithm>

namespace common {

void append_hex_lower(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    // High nibble first: 0xA5 gives 'a' then '5'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex_lower(out, bytes);
  return out;
}

bool is_lower_hex(std::string_view text) {
  // Uppercase digits fail; empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_lower_hex(std::string_view text, size_t length) { return text.size() == length && is_lower_hex(text); }

std::optional<uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

bool parse_hex_into(std::string_view text, std::span<uint8_t> out) {
  // Exactly two digits per byte. On a bad digit, out may already hold the bytes before it.
  // Example: 'A5ff' fills {0xA5, 0xFF}, and '0g' fails.
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto hi = hex_digit_value(text[2 * i]);
    const auto lo = hex_digit_value(text[2 * i + 1]);
    if (!hi || !lo) return false;
    out[i] = static_cast<uint8_t>(*hi << 4 | *lo);
  }
  return true;
}

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
  // Odd lengths are refused before anything is allocated; empty text gives an empty vector.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!parse_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace common
