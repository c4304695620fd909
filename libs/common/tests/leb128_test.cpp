#include "common/leb128.h"

#include <gtest/gtest.h>

#include <expected>
#include <initializer_list>
#include <vector>

namespace common {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes leb(uint64_t value) {
  Bytes out;
  write_uleb128(out, value);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Leb128, ShortestFormRoundTrips) {
  const struct {
    uint64_t value;
    Bytes encoded;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0x0E000002, {0x82, 0x80, 0x80, 0x70}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leb(c.value), c.encoded) << c.value;
    // Read from the middle of a stream, with bytes after the value.
    Bytes stream = {0xEE};
    stream.insert(stream.end(), c.encoded.begin(), c.encoded.end());
    stream.push_back(0x55);
    size_t pos = 1;
    const auto value = read_uleb128(stream, pos);
    ASSERT_TRUE(value.has_value()) << c.value;
    EXPECT_EQ(*value, c.value);
    EXPECT_EQ(pos, 1 + c.encoded.size());
  }
}

TEST(Leb128, ReadingIsBoundedAndLeavesThePositionOnFailure) {
  using Result = std::expected<uint64_t, Leb128Error>;
  const auto truncated = std::unexpected(Leb128Error::Truncated);
  const auto overlong = std::unexpected(Leb128Error::Overlong);
  const Bytes nine_ff(9, 0xFF);
  const struct {
    Bytes stream;
    size_t start;
    Result value;
    size_t end;
  } cases[] = {
      {{}, 0, truncated, 0},
      {{0x80}, 0, truncated, 0},               // stream ends inside the value
      {{0x01, 0xFF, 0xFF}, 1, truncated, 1},   // ends inside, from a later start
      {{0x01}, 1, truncated, 1},               // start at the end
      {{0x01}, 5, truncated, 5},               // start past the end
      {nine_ff, 0, truncated, 0},              // nine continuing bytes, then the end
      {concat({nine_ff, {0x80}}), 0, overlong, 0},  // tenth byte still continues
      {concat({nine_ff, {0xFF, 0x01}}), 0, overlong, 0},
      {concat({nine_ff, {0x7F}}), 0, UINT64_MAX, 10},   // only bit 0 of the tenth byte counts
      {concat({nine_ff, {0x7E}}), 0, 0x7FFFFFFFFFFFFFFFu, 10},
      {concat({nine_ff, {0x00}}), 0, 0x7FFFFFFFFFFFFFFFu, 10},
      {{0x80, 0x00}, 0, 0, 2},                    // non-shortest forms still read
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, 0, 10},
  };
  for (const auto& c : cases) {
    size_t pos = c.start;
    EXPECT_EQ(read_uleb128(c.stream, pos), c.value) << ::testing::PrintToString(c.stream);
    EXPECT_EQ(pos, c.end);
  }
}

}  // namespace
}  // namespace common
