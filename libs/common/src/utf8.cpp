/*
 * Classifies the UTF-8 sequence that starts at one position as valid, invalid, or cut short by the
 * end of the input. The lead byte fixes the width. second_byte_fits applies the narrower ranges
 * some lead bytes allow for the second byte, and the bytes after that need only be continuation
 * bytes.
 */
#include "common/utf8.h"

namespace common {

namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Whether `second` may follow `first` in a sequence of `width` bytes: the
// ranges that exclude overlong forms, surrogates and values past U+10FFFF.
bool second_byte_fits(uint8_t first, uint8_t second, size_t width) {
  if (width == 2) return is_continuation(second);
  if (width == 3) {
    return (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
           (first >= 0xE1 && first <= 0xEC && is_continuation(second)) ||
           (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && is_continuation(second));
  }
  return (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
         (first >= 0xF1 && first <= 0xF3 && is_continuation(second)) ||
         (first == 0xF4 && second >= 0x80 && second <= 0x8F);
}

}  // namespace

Utf8Sequence utf8_sequence_at(std::span<const uint8_t> bytes, size_t at) {
  const uint8_t first = bytes[at];
  if (first < 0x80) return {Utf8Status::Valid, 1};
  size_t width = 0;
  // C0 and C1 are left out because every two-byte form they start is overlong. F5 and up, and lone
  // continuation bytes, are Invalid with length 1.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  else return {Utf8Status::Invalid, 1};

  const size_t n = bytes.size();
  // Incomplete reports length 0: E2 as the last byte gives {Incomplete, 0}.
  if (at + 1 >= n) return {Utf8Status::Incomplete, 0};
  // Refused here, for example: E0 80 (overlong), ED A0 (a surrogate) and F4 90 (past U+10FFFF).
  if (!second_byte_fits(first, bytes[at + 1], width)) return {Utf8Status::Invalid, 1};
  for (size_t k = 2; k < width; ++k) {
    if (at + k >= n) return {Utf8Status::Incomplete, 0};
    // The length counts the bytes before the bad one: E2 82 41 gives {Invalid, 2}.
    if (!is_continuation(bytes[at + k])) return {Utf8Status::Invalid, k};
  }
  return {Utf8Status::Valid, width};
}

}  // namespace common
