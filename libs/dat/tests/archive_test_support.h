#pragma once
// Helpers shared by the archive tests: the shared temporary directory, file
// helpers and seven-record fixture under short names, and little-endian
// patching of raw archive bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "dat/archive.h"
#include "dat_testing/archive_layout.h"
#include "dat_testing/fixture.h"

namespace dat::test {

using common_testing::bytes_of;
using common_testing::read_bytes;
using common_testing::TempDir;
using common_testing::text_of;
using common_testing::write_bytes;

// The stored 32-byte form of a label (zero-filled), without validation.
inline ResourceNamespace::Bytes ns_bytes(std::string_view label) {
  ResourceNamespace::Bytes out{};
  std::memcpy(out.data(), label.data(), std::min(label.size(), out.size()));
  return out;
}

namespace qra_at = dat_testing::qra_at;
using dat_testing::put_u32_at;
using dat_testing::put_u64_at;
using dat_testing::u32_at;
using dat_testing::u64_at;

// The header, span table and index of an archive file, decoded directly from
// its bytes with the record codec (independently of QraReader).
struct RawArchive {
  QraHeader header;
  std::vector<QraNamespaceIndexEntry> spans;
  std::vector<QraEntry> index;
};

inline RawArchive decode_raw(const std::vector<uint8_t>& bytes) {
  RawArchive out;
  common::ByteCursor cursor(bytes);
  auto header = QraHeader::read(cursor);
  if (!header) {
    ADD_FAILURE() << "header: " << header.error().to_string();
    return out;
  }
  out.header = *header;
  cursor.seek(header->index_offset - header->metadata_size);
  const uint32_t count = cursor.read_u32().value_or(0);
  for (uint32_t i = 0; i < count; ++i) {
    auto span = QraNamespaceIndexEntry::read(cursor);
    if (!span) {
      ADD_FAILURE() << "span " << i << ": " << span.error().to_string();
      return out;
    }
    out.spans.push_back(*span);
  }
  EXPECT_EQ(cursor.position(), header->index_offset) << "metadata must end at index_offset";
  for (uint32_t i = 0; i < header->entry_count; ++i) {
    auto entry = QraEntry::read(cursor);
    if (!entry) {
      ADD_FAILURE() << "entry " << i << ": " << entry.error().to_string();
      return out;
    }
    out.index.push_back(*entry);
  }
  EXPECT_EQ(cursor.position(), bytes.size()) << "the file must end with the index";
  return out;
}

inline std::vector<uint8_t> body_of(const std::vector<uint8_t>& file, const QraEntry& entry) {
  return {file.begin() + static_cast<std::ptrdiff_t>(entry.offset),
          file.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.comp_size)};
}

}  // namespace dat::test

// Asserts that a DatResult holds a value, printing the error's debug form otherwise.
#define ASSERT_OK(expr)                                                        \
  do {                                                                         \
    auto&& ok_result_ = (expr);                                                \
    ASSERT_TRUE(ok_result_.has_value()) << ok_result_.error().debug_string(); \
  } while (0)
