#pragma once
// Bounds on JSON text read from a file or the network, checked in one pass
// before any parser sees it, so that hostile text costs no more than its own
// bytes: a parser that builds a tree spends tens of bytes per bracket, and
// "[[[[..." of a few megabytes would otherwise take gigabytes.
//
// The depth is counted on brackets outside strings (a backslash escapes the
// next byte inside a string). For text that parses, that is the parser's own
// nesting depth; for text that does not, it is at least the depth the parser
// reaches before it gives up, so a parser run after a passing check never
// nests deeper than the bound.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace common {

// Deeper than any document of this system (a manifest or a release record
// nests four levels) and shallow enough that no parser's stack or tree
// notices it.
inline constexpr uint32_t kMaxJsonDepth = 64;

struct JsonBounds {
  uint64_t max_bytes = UINT64_MAX;
  uint32_t max_depth = kMaxJsonDepth;
};

struct JsonBoundsError {
  enum class Kind {
    TooLarge,  // more bytes than max_bytes
    TooDeep,   // an array or object opened more than max_depth levels deep
  };
  Kind kind;
  uint64_t limit;   // the bound passed: max_bytes or max_depth
  uint64_t where;   // TooLarge: the text's size; TooDeep: offset of the bracket past the bound

  // "is 300 bytes of JSON, over the 200-byte limit" or
  // "JSON nests deeper than 64 levels (at byte 65)".
  std::string to_string() const;
};

std::expected<void, JsonBoundsError> check_json_bounds(std::string_view text, const JsonBounds& bounds);

}  // namespace common
