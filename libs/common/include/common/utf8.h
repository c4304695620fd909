#pragma once
// The one UTF-8 validator: well-formed sequences only (no overlong forms, no
// surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

enum class Utf8Status {
  Valid,       // `length` bytes form one character
  Invalid,     // the first `length` bytes can start no character
  Incomplete,  // the input ends inside a sequence that was well formed so far
};

struct Utf8Sequence {
  Utf8Status status = Utf8Status::Valid;
  size_t length = 0;
};

// The sequence starting at bytes[at] (at < bytes.size()).
Utf8Sequence utf8_sequence_at(std::span<const uint8_t> bytes, size_t at);

}  // namespace common
