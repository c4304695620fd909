/*
 * Checks JSON text against a byte limit and a nesting limit in one scan, without parsing it. Only
 * quotes, backslashes inside strings and brackets are looked at.
 */
#include "common/json_bounds.h"

#include <fmt/format.h>

namespace common {

std::string JsonBoundsError::to_string() const {
  if (kind == Kind::TooLarge) return fmt::format("is {} bytes of JSON, over the {}-byte limit", where, limit);
  return fmt::format("JSON nests deeper than {} levels (at byte {})", limit, where);
}

std::expected<void, JsonBoundsError> check_json_bounds(std::string_view text, const JsonBounds& bounds) {
  if (text.size() > bounds.max_bytes) {
    return std::unexpected(JsonBoundsError{JsonBoundsError::Kind::TooLarge, bounds.max_bytes, text.size()});
  }
  uint32_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Brackets inside strings are skipped. After a backslash the next character is taken as escaped,
  // so an escaped quote does not end the string.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The error's position is the byte of the bracket that goes too deep: with max_depth 2,
        // '[[[' fails at byte 2.
        if (++depth > bounds.max_depth) {
          return std::unexpected(JsonBoundsError{JsonBoundsError::Kind::TooDeep, bounds.max_depth, i});
        }
        break;
      case ']':
      case '}':
        // A closing bracket with nothing open is ignored, so this check passes text that only the
        // parser will refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace common
