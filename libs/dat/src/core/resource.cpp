/*
 * Checks namespace labels and stores them as fixed arrays of kSize bytes, zero-padded after the
 * label. create accepts text and from_bytes accepts the stored form; both refuse labels that are
 * empty, contain NUL or are not UTF-8. As a result, as_str, which reads up to the first zero byte
 * or all kSize bytes, returns valid UTF-8 for any label they accepted.
 */
#include "dat/resource.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.h"

namespace dat {

// Returns an empty string for valid UTF-8, otherwise a message naming the first bad sequence and
// its starting index; callers test only for emptiness.
std::string describe_utf8_fault(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const common::Utf8Sequence seq = common::utf8_sequence_at(bytes, i);
    switch (seq.status) {
      case common::Utf8Status::Valid: i += seq.length; continue;
      case common::Utf8Status::Invalid:
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.length, i);
      case common::Utf8Status::Incomplete: return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
  }
  return {};
}

DatResult<ResourceNamespace> ResourceNamespace::create(std::string_view label) {
  if (label.empty()) return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  // A label of exactly kSize bytes is allowed and fills the array with no terminating zero.
  if (label.size() > kSize) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' exceeds {} bytes", label, kSize)));
  }
  if (label.find('\0') != std::string_view::npos) {
    return std::unexpected(
        DatError::invalid_namespace(fmt::format("namespace label '{}' contains a NUL byte", label)));
  }
  // Text labels reach this type as std::string_view; they are stored as given.
  // A label that is not valid UTF-8 would break as_str's guarantee, so it is
  // refused like the stored form is.
  const auto* raw = reinterpret_cast<const uint8_t*>(label.data());
  if (auto fault = describe_utf8_fault({raw, label.size()}); !fault.empty()) {
    return std::unexpected(DatError::invalid_namespace("namespace bytes are not valid UTF-8: " + fault));
  }
  // Value-initialised, so every byte past the label stays zero, which is the padding from_bytes
  // demands.
  Bytes bytes{};
  std::memcpy(bytes.data(), label.data(), label.size());
  return ResourceNamespace(bytes);
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(std::span<const uint8_t, kSize> bytes) {
  size_t len = kSize;
  for (size_t i = 0; i < kSize; ++i) {
    if (bytes[i] == 0) {
      len = i;
      break;
    }
  }
  // Every byte after the first zero must also be zero, so a stored "ab", a zero, then "c" is
  // refused rather than read as "ab".
  for (size_t i = len; i < kSize; ++i) {
    if (bytes[i] != 0) {
      return std::unexpected(
          DatError::invalid_namespace("namespace bytes must be zero-padded without embedded trailing data"));
    }
  }
  if (len == 0) return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  if (auto fault = describe_utf8_fault(bytes.first(len)); !fault.empty()) {
    return std::unexpected(DatError::invalid_namespace("namespace bytes are not valid UTF-8: " + fault));
  }
  Bytes copy{};
  std::memcpy(copy.data(), bytes.data(), kSize);
  return ResourceNamespace(copy);
}

std::string_view ResourceNamespace::as_str() const {
  // With no zero byte, the label spans all kSize bytes.
  size_t len = kSize;
  for (size_t i = 0; i < kSize; ++i) {
    if (bytes_[i] == 0) {
      len = i;
      break;
    }
  }
  return {reinterpret_cast<const char*>(bytes_.data()), len};
}

}  // namespace dat
