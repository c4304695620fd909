// The bounds checked on JSON text before it is parsed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_bounds.h"

namespace common {
namespace {

// Builds levels opening brackets followed by as many closing ones, e.g. nested(3) is [[[]]], three
// levels deep.
std::string nested(uint32_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonBounds, DepthCountsBracketsOutsideStringsOnly) {
  using Kind = JsonBoundsError::Kind;
  // In MixedBrackets the bracket at byte 11 is the fourth open level, past the limit of 3. In
  // StrayClosersDoNotGoNegative the four leading closers leave the depth at zero, so the second
  // opener, at byte 5, is the one refused.
  const struct {
    const char* name;
    std::string text;
    uint32_t max_depth;
    std::optional<uint64_t> too_deep_at;  // offset of the refused bracket
  } kCases[] = {
      {"EmptyText", "", 2, std::nullopt},
      {"AtTheBound", nested(3), 3, std::nullopt},
      {"OnePast", nested(4), 3, 3},
      {"MixedBrackets", R"({"a":[{"b":[1]}]})", 3, 11},
      {"SiblingsDoNotAdd", "[[1],[2],[3],{\"k\":1}]", 2, std::nullopt},
      {"BracketsInAString", R"(["[[[[{{{{"])", 1, std::nullopt},
      {"EscapedQuoteKeepsTheString", R"(["\"[[[["])", 1, std::nullopt},
      {"EscapedBackslashEndsTheString", R"(["\\",[[1]]])", 2, 7},
      {"UnclosedIsStillCounted", std::string(100, '['), 64, 64},
      {"StrayClosersDoNotGoNegative", "]]]]" + nested(2), 1, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The size bound is UINT64_MAX, so only depth can refuse these texts.
    const auto checked = check_json_bounds(c.text, JsonBounds{UINT64_MAX, c.max_depth});
    if (!c.too_deep_at) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, Kind::TooDeep);
    EXPECT_EQ(checked.error().where, *c.too_deep_at);
    EXPECT_EQ(checked.error().to_string(),
              "JSON nests deeper than " + std::to_string(c.max_depth) + " levels (at byte " +
                  std::to_string(*c.too_deep_at) + ")");
  }
}

TEST(JsonBounds, SizeIsCheckedBeforeAnyByteIsRead) {
  // Exactly 200 bytes is accepted, so the size limit is inclusive.
  EXPECT_TRUE(check_json_bounds(std::string(200, ' '), JsonBounds{200, 1}));
  // Too large and too deep: the size is what is reported.
  const auto refused = check_json_bounds(std::string(201, '['), JsonBounds{200, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, JsonBoundsError::Kind::TooLarge);
  EXPECT_EQ(refused.error().to_string(), "is 201 bytes of JSON, over the 200-byte limit");
}

}  // namespace
}  // namespace common
