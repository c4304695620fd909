#pragma once
// Where the archive's fields sit, for tests and fuzz seeds that damage them:
// offsets in the header, in the namespace metadata (a u32 span count, then the
// spans) and within one span or index entry; the record sizes are the
// format's own constants. And little-endian reads and patches of raw bytes.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "common/cursor.h"
#include "dat/archive.h"

namespace dat_testing {

namespace qra_at {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kEntryCount = 8;
inline constexpr size_t kIndexOffset = 12;
inline constexpr size_t kMetadataSize = 20;
static_assert(kMetadataSize + 4 == dat::QraHeader::kSize);

// In the metadata: the span count, then span i.
inline constexpr size_t kSpanCount = 0;
inline constexpr size_t span(size_t i) { return 4 + i * dat::QraNamespaceIndexEntry::kSize; }

// The stored label that opens a span and an index entry.
inline constexpr size_t kLabelSize = std::tuple_size_v<dat::ResourceNamespace::Bytes>;
// In a span.
inline constexpr size_t kSpanStart = kLabelSize;
inline constexpr size_t kSpanEntries = kSpanStart + 4;
static_assert(kSpanEntries + 4 == dat::QraNamespaceIndexEntry::kSize);

// In an index entry.
inline constexpr size_t kEntryBodyOffset = kLabelSize + 8;
inline constexpr size_t kEntrySize = kEntryBodyOffset + 8;
inline constexpr size_t kEntryCompSize = kEntrySize + 4;
inline constexpr size_t kEntryFlags = kEntryCompSize + 4;
static_assert(kEntryFlags + 4 == dat::QraEntry::kSize);
}  // namespace qra_at

inline void put_u32_at(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
inline void put_u64_at(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
inline uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return common::load_u32_le(bytes.data() + offset);
}
inline uint64_t u64_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return common::load_u64_le(bytes.data() + offset);
}

}  // namespace dat_testing
