/*
 * Checks ByteCursor, ByteWriter and ReadError. It covers little-endian reads and writes, how reads
 * fail at or past the end of the data, and list reads that stop at the first failure. It also
 * covers signed counts that refuse negative values, and how error context lines stack innermost
 * first.
 */
#include "common/cursor.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ByteCursor, ReadsLittleEndianAndAdvances) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
  ByteCursor c(bytes);
  // Bytes 01 02 read little-endian give 0x0201. The next four, 03 to 06, give 0x06050403, which
  // leaves the cursor at 6.
  EXPECT_EQ(c.read_u16().value(), 0x0201);
  EXPECT_EQ(c.read_u32().value(), 0x06050403u);
  EXPECT_EQ(c.position(), 6u);
  EXPECT_EQ(c.read_u8().value(), 0x07);
  EXPECT_EQ(c.remaining(), 2u);
  // Only two bytes remain, so a four-byte read fails with EndOfData.
  auto tail = c.read_u32();
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().kind(), ReadError::Kind::EndOfData);
  EXPECT_EQ(tail.error().to_string(), "failed to fill whole buffer");
}

TEST(ByteCursor, PositionBeyondEndFailsEveryRead) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  // A start position past the end of the data gives zero remaining, yet a zero-length span read
  // still succeeds there.
  ByteCursor c(bytes, 10);
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_FALSE(c.read_u8());
  EXPECT_TRUE(c.read_span(0));
  c.seek(0);
  // Skipping UINT64_MAX from 0 sets the position to exactly that value, and a read there still
  // fails.
  c.skip(UINT64_MAX);
  EXPECT_EQ(c.position(), UINT64_MAX);
  EXPECT_FALSE(c.read_u8());
}

TEST(ByteCursor, ReadListStopsAtTheFirstFailure) {
  const std::vector<uint8_t> bytes = {1, 0, 2, 0, 3};
  {
    ByteCursor c(bytes);
    auto all = read_list(c, 2, &ByteCursor::read_u16);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(c.position(), 4u);
  }
  {
    // A count far beyond the data fails at the end of the data.
    ByteCursor c(bytes);
    // After two u16 values only one byte is left, so the third read fails and the position stays
    // at 4, just past the last whole value.
    auto cut = read_list(c, UINT32_MAX, [](ByteCursor& cursor) { return cursor.read_u16(); });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ReadError::Kind::EndOfData);
    EXPECT_EQ(c.position(), 4u);
  }
  ByteCursor c(bytes);
  auto none = read_list(c, 0, &ByteCursor::read_u32);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(c.position(), 0u);
}

TEST(ByteCursor, I32CountRefusesNegativeValues) {
  struct Case {
    int32_t stored;
    const char* message;  // nullptr: read as a count
  };
  for (const Case c : {Case{0, nullptr}, Case{INT32_MAX, nullptr}, Case{-1, "count -1 out of range of usize"},
                       Case{INT32_MIN, "count -2147483648 out of range of usize"}}) {
    SCOPED_TRACE(c.stored);
    ByteWriter w;
    w.put_u8(9);
    w.put_i32(c.stored);
    // Starting at 1 skips the filler byte. The count's four bytes are consumed even when the value
    // is refused, so the position is 5 either way.
    ByteCursor cursor(w.bytes(), 1);
    auto count = cursor.read_i32_count();
    EXPECT_EQ(cursor.position(), 5u);
    if (!c.message) {
      EXPECT_EQ(count, static_cast<uint32_t>(c.stored));
      continue;
    }
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().kind(), ReadError::Kind::Assertion);
    EXPECT_EQ(count.error().message(), c.message);
    EXPECT_EQ(count.error().position(), 5u);
  }
  const std::vector<uint8_t> short_count = {1, 2, 3};
  ByteCursor cursor(short_count);
  EXPECT_EQ(cursor.read_i32_count().error().kind(), ReadError::Kind::EndOfData);
}

TEST(ByteWriter, WritesLittleEndian) {
  ByteWriter w;
  w.put_u16(0x0201);
  w.put_u32(0x06050403);
  w.put_u64(0x0E0D0C0B0A090807ull);
  w.put_i32(-1);
  const std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(w.bytes(), expected);
}

TEST(ReadError, ContextAccumulatesInnermostFirst) {
  auto e = ReadError::end_of_data();
  e.add_field_context("y", "Quaternion", "libs/common/src/math");
  e.add_field_context("orientation", "Frame", "libs/dat/src/graphics");
  ASSERT_EQ(e.context().size(), 2u);
  EXPECT_EQ(e.context()[0].message, "While parsing field 'y' in Quaternion");
  EXPECT_EQ(e.context()[1].message, "While parsing field 'orientation' in Frame");
  const auto text = e.to_string();
  EXPECT_EQ(text.find("failed to fill whole buffer"), 0u);
  EXPECT_LT(text.find("'y' in Quaternion"), text.find("'orientation' in Frame"));
}

}  // namespace
}  // namespace common
