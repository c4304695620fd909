// Reading a release record back: what a hostile record costs before any
// member is looked at.
#include <gtest/gtest.h>

#include <string>

#include "common/json_bounds.h"
#include "release/record.h"

namespace release {
namespace {

ReleaseRecord sample() {
  ReleaseRecord r;
  r.id = "20261212T183000Z-3fa2c1b0d4e5";
  r.generated_at = "2026-12-12T18:30:00Z";
  r.layout = "flat";
  r.source = {1, 2, 3};
  r.manifest = {"releases/20261212T183000Z-3fa2c1b0d4e5/manifest.json", 10, std::string(64, 'a')};
  r.boot_pack = {"releases/20261212T183000Z-3fa2c1b0d4e5/boot.qra", 20, std::string(64, 'b')};
  r.record_count = 4;
  r.shard_count = 3;
  r.shard_bytes = 30;
  return r;
}

// `text` with an unknown member `pad` of `depth` nested arrays first.
std::string padded(const std::string& text, size_t depth) {
  // Replaces the leading "{" with "{\"pad\":", then depth '[' and depth ']' and a comma, so the
  // arrays nest inside the outer object.
  return "{\"pad\":" + std::string(depth, '[') + std::string(depth, ']') + "," + text.substr(1);
}

TEST(ParseRelease, NestingAndSizeAreBoundedBeforeTheParse) {
  const auto text = serialize_release(sample());
  ASSERT_TRUE(text) << text.error().message();
  // The outer object plus kMaxJsonDepth - 1 arrays reach the limit exactly and still parse; the
  // unknown pad member is ignored.
  const auto back = parse_release(padded(*text, common::kMaxJsonDepth - 1));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());

  // In OneLevelTooDeep, "{\"pad\":" spans bytes 0-6, so the '[' at byte 70 is the 64th array and
  // the 65th level. The size check runs first: 16 MiB reports its byte count, while exactly
  // kMaxRecordBytes passes that check and fails on depth at byte 64.
  const struct {
    const char* name;
    std::string json;
    std::string message;
  } kCases[] = {
      {"OneLevelTooDeep", padded(*text, common::kMaxJsonDepth),
       "release record JSON nests deeper than 64 levels (at byte 70)"},
      {"SixteenMegabytesOfBrackets", std::string(16u << 20, '['),
       "release record is 16777216 bytes of JSON, over the 1048576-byte limit"},
      {"AMegabyteOfBrackets", std::string(kMaxRecordBytes, '['),
       "release record JSON nests deeper than 64 levels (at byte 64)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_release(c.json);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ReleaseError::Kind::Format);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

}  // namespace
}  // namespace release
