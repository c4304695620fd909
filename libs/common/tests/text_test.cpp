// Hex text and the UTF-8 validator.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace common {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Hex, TwoLowercaseDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(hex_lower(Bytes{}), "");
  // Each byte becomes two digits, high nibble first, e.g. 0xA0 gives "a0" and 0x0F gives "0f" with
  // its leading zero kept.
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0F, 0xA0, 0xFF, 0x5c}), "000fa0ff5c");
  std::string out = "x";
  // append_hex_lower adds to the end of out and keeps the text already there.
  append_hex_lower(out, Bytes{0xAB});
  EXPECT_EQ(out, "xab");
}

TEST(Hex, ParseTakesEitherCaseAndRefusesAnythingElse) {
  // Cases that have bytes also round-trip through hex_lower, which turns the mixed-case "AB01fF"
  // back into the same three bytes.
  const struct {
    const char* text;
    std::optional<Bytes> bytes;
  } kCases[] = {
      {"", Bytes{}},
      {"00", Bytes{0x00}},
      {"ab01", Bytes{0xAB, 0x01}},
      {"AB01fF", Bytes{0xAB, 0x01, 0xFF}},
      {"9a", Bytes{0x9A}},
      {"abc", std::nullopt},   // odd length
      {"a", std::nullopt},
      {"g0", std::nullopt},    // just past 'f'
      {"0G", std::nullopt},
      {"/0", std::nullopt},    // just before '0'
      {":0", std::nullopt},    // just past '9'
      {"@0", std::nullopt},    // just before 'A'
      {"`0", std::nullopt},    // just before 'a'
      {" 0a", std::nullopt},
      {"0x1f", std::nullopt},  // no prefix
      {"-1", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_hex(c.text), c.bytes) << c.text;
    if (c.bytes) {
      EXPECT_EQ(parse_hex(hex_lower(*c.bytes)), c.bytes) << c.text;  // round trip
    }
  }
  // "beef" fills both bytes high nibble first, 0xBE then 0xEF. A short, long or non-hex text gives
  // nullopt.
  EXPECT_EQ(parse_hex_array<2>("beef"), (std::array<uint8_t, 2>{0xBE, 0xEF}));
  EXPECT_EQ(parse_hex_array<2>("bee"), std::nullopt);
  EXPECT_EQ(parse_hex_array<2>("beef00"), std::nullopt);  // exactly 2 * N digits
  EXPECT_EQ(parse_hex_array<2>("beeZ"), std::nullopt);
}

TEST(Hex, LowerHexIsDigitsAndLowercaseLettersOnly) {
  EXPECT_TRUE(is_lower_hex(""));
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF"));
  EXPECT_FALSE(is_lower_hex("g"));
  // With a length argument the text must also be exactly that long: "00ff" passes with 4 and fails
  // with 3 or 5.
  EXPECT_TRUE(is_lower_hex("00ff", 4));
  EXPECT_FALSE(is_lower_hex("00ff", 3));
  EXPECT_FALSE(is_lower_hex("00ff", 5));
}

TEST(Utf8, SequenceAtNamesLengthOrFault) {
  // Valid gives the sequence's byte length and Incomplete gives 0, because the data ends inside
  // the sequence. Invalid gives the bytes accepted before the fault. So a bad lead byte, or a
  // second byte outside the lead's allowed range, gives 1, while E2 82 'a' gives 2.
  const struct {
    Bytes bytes;
    size_t at;
    Utf8Status status;
    size_t length;
  } cases[] = {
      {{'a'}, 0, Utf8Status::Valid, 1},
      {{0x7F}, 0, Utf8Status::Valid, 1},
      {{'x', 0xC3, 0xA9}, 1, Utf8Status::Valid, 2},
      {{0xE2, 0x82, 0xAC}, 0, Utf8Status::Valid, 3},
      {{0xF0, 0x9F, 0x98, 0x80}, 0, Utf8Status::Valid, 4},
      {{0xF4, 0x8F, 0xBF, 0xBF}, 0, Utf8Status::Valid, 4},   // U+10FFFF
      {{0x80}, 0, Utf8Status::Invalid, 1},                   // a lone continuation byte
      {{0xC0, 0x80}, 0, Utf8Status::Invalid, 1},             // overlong two-byte form
      {{0xC1, 0xBF}, 0, Utf8Status::Invalid, 1},
      {{0xF5, 0x80, 0x80, 0x80}, 0, Utf8Status::Invalid, 1}, // past U+10FFFF
      {{0xE0, 0x9F, 0x80}, 0, Utf8Status::Invalid, 1},       // overlong three-byte form
      {{0xED, 0xA0, 0x80}, 0, Utf8Status::Invalid, 1},       // a surrogate
      {{0xF0, 0x8F, 0x80, 0x80}, 0, Utf8Status::Invalid, 1}, // overlong four-byte form
      {{0xF4, 0x90, 0x80, 0x80}, 0, Utf8Status::Invalid, 1}, // past U+10FFFF
      {{0xC3, 'a'}, 0, Utf8Status::Invalid, 1},
      {{0xE2, 0x82, 'a'}, 0, Utf8Status::Invalid, 2},        // good start, bad third byte
      {{0xF0, 0x9F, 0x98, 'a'}, 0, Utf8Status::Invalid, 3},
      {{0xC3}, 0, Utf8Status::Incomplete, 0},
      {{0xE2, 0x82}, 0, Utf8Status::Incomplete, 0},
      {{'a', 0xF0, 0x9F, 0x98}, 1, Utf8Status::Incomplete, 0},
  };
  for (const auto& c : cases) {
    // at picks the start offset, e.g. 1 skips the leading 'x' in {'x', 0xC3, 0xA9}.
    const Utf8Sequence seq = utf8_sequence_at(c.bytes, c.at);
    EXPECT_EQ(seq.status, c.status) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.length, c.length) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace common
