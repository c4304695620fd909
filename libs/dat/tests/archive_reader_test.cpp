/*
 * Exercises QraReader on archives built three ways: a fixture written by the test helpers,
 * byte-patched copies of that fixture, and archives laid out by hand with assemble. Opening
 * validates the header, the index range and the namespace span table. Faults inside an entry only
 * surface when that record is looked up. Direct lookups and lookups through an index loaded by
 * read_index must return the same bodies and the same errors. Compressed records pass through
 * decompress_zstd, bounded by the entry's stated size, and an optional MemoryBudget is charged for
 * the index, the stored frame and the decompressed body. The sizes used throughout are a 24-byte
 * header, 60-byte index records and 40-byte span records after a 4-byte span count.
 */
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "archive_test_support.h"
#include "dat/archive.h"

namespace dat {
namespace {

using test::bytes_of;
using test::ns_bytes;
using test::put_u32_at;
using test::put_u64_at;
using test::read_bytes;
using test::TempDir;
namespace qra_at = test::qra_at;

// Opens an archive held in memory, so tests can patch bytes without writing a file.
DatResult<QraReader> open_bytes(std::vector<uint8_t> bytes) {
  return QraReader::from_source(std::make_unique<MemorySource>(std::move(bytes)));
}

// Lays out an archive from explicit parts, for shapes the writer never makes.
std::vector<uint8_t> assemble(const std::vector<uint8_t>& bodies, const std::vector<QraNamespaceIndexEntry>& spans,
                              const std::vector<QraEntry>& index) {
  // Lays out the header, then the bodies, then the metadata (a u32 span count followed by the
  // spans), then the index. index_offset is therefore the header size plus the body bytes plus
  // metadata_size. Callers must give entry offsets that point into the bodies, which start at
  // QraHeader::kSize.
  std::vector<uint8_t> out;
  common::ByteWriter w(out);
  const uint32_t metadata_size = static_cast<uint32_t>(qra_at::span(spans.size()));
  const uint64_t index_offset = QraHeader::kSize + bodies.size() + metadata_size;
  // Magic "QRA" followed by a zero byte, and version 2, the only version that opening accepts in
  // the cases below.
  QraHeader{{'Q', 'R', 'A', 0}, 2, static_cast<uint32_t>(index.size()), index_offset, metadata_size}.write(w);
  w.put_bytes(bodies);
  w.put_u32(static_cast<uint32_t>(spans.size()));
  for (const auto& s : spans) s.write(w);
  for (const auto& e : index) e.write(w);
  return out;
}

// Cycles through ten digits, so zstd shrinks the data far below its length.
std::vector<uint8_t> repetitive(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>("0123456789"[i % 10]);
  return out;
}

class QraReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a freshly written fixture together with its bytes and its decoded
    // layout, so every patch begins from a known form.
    ASSERT_OK(dat_testing::write_fixture_archive(fixture_path_));
    fixture_ = read_bytes(fixture_path_);
    layout_ = test::decode_raw(fixture_);
  }

  // Byte offset of the index record for `file_id` in the fixture.
  size_t entry_offset(uint32_t file_id) const {
    for (size_t i = 0; i < layout_.index.size(); ++i) {
      // Index records are fixed-size and stored back to back from index_offset, so record i sits
      // at index_offset + kSize·i.
      if (layout_.index[i].file_id == file_id) return layout_.header.index_offset + QraEntry::kSize * i;
    }
    ADD_FAILURE() << "no entry " << file_id;
    return 0;
  }
  size_t metadata_offset() const { return layout_.header.index_offset - layout_.header.metadata_size; }

  TempDir dir_;
  // Lives inside the per-test temporary directory, so it is removed together with that directory.
  std::filesystem::path fixture_path_ = dir_ / "fixture.qra";
  std::vector<uint8_t> fixture_;
  test::RawArchive layout_;
};

TEST_F(QraReaderTest, FixtureOpensAndEveryRecordReadsBack) {
  auto reader = QraReader::open(fixture_path_);
  ASSERT_OK(reader);
  // The fixture holds 7 records: four in "eor/cell" at positions 0–3 and three in "eor/portal" at
  // positions 4–6, with spans sorted by label.
  EXPECT_EQ(reader->header().entry_count, 7u);
  EXPECT_EQ(reader->file_len(), fixture_.size());
  ASSERT_EQ(reader->namespace_spans().size(), 2u);
  EXPECT_EQ(reader->namespace_spans()[0], (QraNamespaceIndexEntry{ns_bytes("eor/cell"), 0, 4}));
  EXPECT_EQ(reader->namespace_spans()[1], (QraNamespaceIndexEntry{ns_bytes("eor/portal"), 4, 3}));
  auto index = reader->read_index();
  ASSERT_OK(index);
  for (const auto& r : dat_testing::kFixtureRecords) {
    auto body = reader->get_file_in_namespace(r.ns, r.file_id);
    ASSERT_OK(body);
    EXPECT_EQ(test::text_of(*body), r.body);
    // The indexed path searches the index already returned by read_index and must yield the same
    // bytes as the direct path.
    auto indexed = reader->get_file_in_namespace_indexed(*index, r.ns, r.file_id);
    ASSERT_OK(indexed);
    EXPECT_EQ(*indexed, *body);
  }
}

TEST_F(QraReaderTest, MissesAndBadLabelsGiveTheSameErrorsBothWays) {
  auto reader = QraReader::open(fixture_path_);
  ASSERT_OK(reader);
  auto index = reader->read_index();
  ASSERT_OK(index);
  // Each case expects the same text from both paths. The cases cover ids outside or between a
  // span's ids, labels missing from the span table, and labels rejected as empty or longer than 32
  // bytes.
  const std::tuple<std::string, uint32_t, std::string> cases[] = {
      {"eor/portal", 0xA9B4FFFF, "File ID A9B4FFFF not found in provider"},  // id of the other namespace
      {"eor/cell", 0, "File ID 00000000 not found in provider"},             // below the span
      {"eor/cell", 0xFFFFFFFF, "File ID FFFFFFFF not found in provider"},    // above the span
      {"eor/cell", 0xA9B4FFF0, "File ID A9B4FFF0 not found in provider"},    // between ids
      {"eor/portal", 0x01000829, "File ID 01000829 not found in provider"},
      {"eor/local", 0x0000FFFF, "File ID 0000FFFF not found in provider"},   // absent namespace
      {"eor", 0x0000FFFF, "File ID 0000FFFF not found in provider"},         // prefix of both labels
      {"eor/cellar", 0x0000FFFF, "File ID 0000FFFF not found in provider"},
      {"a", 0x0000FFFF, "File ID 0000FFFF not found in provider"},           // before every span
      {"z", 0x0000FFFF, "File ID 0000FFFF not found in provider"},           // after every span
      {"", 1, "Invalid namespace: namespace label cannot be empty"},
      {std::string(33, 'x'), 1, "Invalid namespace: namespace label '" + std::string(33, 'x') + "' exceeds 32 bytes"},
  };
  for (const auto& [ns, id, message] : cases) {
    auto direct = reader->get_file_in_namespace(ns, id);
    ASSERT_FALSE(direct) << ns;
    EXPECT_EQ(direct.error().to_string(), message);
    auto indexed = reader->get_file_in_namespace_indexed(*index, ns, id);
    ASSERT_FALSE(indexed) << ns;
    EXPECT_EQ(indexed.error().to_string(), message);
  }
  // The reader stays usable after failed lookups.
  EXPECT_TRUE(reader->get_file_in_namespace("eor/cell", 0xA9B4FFFF));
}

TEST_F(QraReaderTest, ReadIndexMatchesReadEntryAt) {
  auto reader = QraReader::open(fixture_path_);
  ASSERT_OK(reader);
  auto index = reader->read_index();
  ASSERT_OK(index);
  ASSERT_EQ(index->size(), 7u);
  // read_entry_at(i) reads the i-th fixed-size index record. It must agree both with the loaded
  // index and with the test's own raw decoding.
  for (uint32_t i = 0; i < 7; ++i) {
    auto entry = reader->read_entry_at(i);
    ASSERT_OK(entry);
    EXPECT_EQ(*entry, (*index)[i]);
    EXPECT_EQ(*entry, layout_.index[i]);
  }
  auto ns = (*index)[4].namespace_id();
  ASSERT_OK(ns);
  EXPECT_EQ(ns->as_str(), "eor/portal");
}

TEST_F(QraReaderTest, EntryPositionBeyondTheFileIsUnexpectedEnd) {
  auto reader = QraReader::open(fixture_path_);
  ASSERT_OK(reader);
  // In the fixture the index ends the file, so these positions lie past its end. Each read fails
  // as an I/O short read.
  for (uint32_t i : {7u, 1000u, 0xFFFFFFFFu}) {
    auto entry = reader->read_entry_at(i);
    ASSERT_FALSE(entry) << i;
    EXPECT_EQ(entry.error().kind(), DatError::Kind::Io);
    EXPECT_EQ(entry.error().to_string(), "IO error: failed to fill whole buffer");
  }
  // A position beyond entry_count but inside the file reads what lies there.
  auto trailing = fixture_;
  // Appending a copy of the last index record makes position 7 readable. read_entry_at does not
  // bound the position by entry_count, so it returns that copy.
  trailing.insert(trailing.end(), fixture_.end() - QraEntry::kSize, fixture_.end());
  auto padded = open_bytes(trailing);
  ASSERT_OK(padded);
  auto extra = padded->read_entry_at(7);
  ASSERT_OK(extra);
  EXPECT_EQ(*extra, layout_.index[6]);
}

TEST_F(QraReaderTest, EmptyArchiveOpensAndFindsNothing) {
  const auto path = dir_ / "empty.qra";
  {
    // A writer finished without any records yields the 28-byte empty archive: the header plus a
    // zero span count. finish consumes the writer, hence the std::move.
    auto writer = QraStreamWriter::create(path);
    ASSERT_OK(writer);
    ASSERT_OK(std::move(*writer).finish());
  }
  auto reader = QraReader::open(path);
  ASSERT_OK(reader);
  EXPECT_EQ(reader->header().entry_count, 0u);
  EXPECT_TRUE(reader->namespace_spans().empty());
  auto index = reader->read_index();
  ASSERT_OK(index);
  EXPECT_TRUE(index->empty());
  for (const char* ns : {"eor/cell", "eor/portal"}) {
    auto body = reader->get_file_in_namespace(ns, 0x0E000002);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().to_string(), "File ID 0E000002 not found in provider");
  }
  // An empty span table (metadata_size 0) is allowed without records.
  auto bytes = read_bytes(path);
  // With zero entries a metadata_size of 0 opens. The "records without metadata" case below
  // rejects the same value once entries exist.
  put_u32_at(bytes, qra_at::kMetadataSize, 0);
  EXPECT_TRUE(open_bytes(bytes));
}

TEST_F(QraReaderTest, TrailingBytesAfterTheIndexAreAccepted) {
  auto bytes = fixture_;
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  auto reader = open_bytes(bytes);
  ASSERT_OK(reader);
  // file_len counts the trailing bytes; nothing checks what follows the index.
  EXPECT_EQ(reader->file_len(), fixture_.size() + 5);
  auto body = reader->get_file_in_namespace("eor/cell", 0x0000FFFF);
  ASSERT_OK(body);
  EXPECT_EQ(test::text_of(*body), "cell-far");
}

TEST_F(QraReaderTest, OpenFailuresNameThePath) {
  const auto missing = dir_ / "missing.qra";
  // A missing file gives PathError, carrying the path and the OS message.
  auto reader = QraReader::open(missing);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), DatError::Kind::PathError);
  EXPECT_EQ(reader.error().to_string(),
            "Failed to open file at " + missing.string() + ": No such file or directory (os error 2)");
  // A directory opens; reading its header is what fails.
  auto dir = QraReader::open(dir_.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), DatError::Kind::Io);
  EXPECT_EQ(dir.error().to_string(), "IO error: Is a directory (os error 21)");
  // A null source is refused with Kind::Other.
  auto null = QraReader::from_source(nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().kind(), DatError::Kind::Other);
}

// One open-time corruption case: patch edits a copy of the archive, and opening must then fail
// with exactly this kind and message.
struct OpenCase {
  const char* name;
  bool from_empty;  // start from the 28-byte empty archive instead of the fixture
  // Receives the metadata start and the index offset, both computed from the unpatched bytes.
  std::function<void(std::vector<uint8_t>&, size_t metadata, size_t index)> patch;
  DatError::Kind kind;
  std::string message;
};

// Each case damages a single field. The order of the checks in opening decides which message
// appears, so every earlier check must still pass for a case to reach its own.
TEST_F(QraReaderTest, EveryOpenCheckReportsItsOwnError) {
  using K = DatError::Kind;
  using namespace qra_at;
  // The "span table shorter than its count" case patches this archive. There, metadata_size 2
  // covers only half of the 4-byte span count.
  std::vector<uint8_t> empty;
  {
    const auto path = dir_ / "empty.qra";
    auto writer = QraStreamWriter::create(path);
    ASSERT_OK(writer);
    ASSERT_OK(std::move(*writer).finish());
    empty = read_bytes(path);
  }
  // The fixture's length, used in the messages that compare the index end with the file size.
  const std::string size = std::to_string(fixture_.size());
  // Worked sizes for the cases below. 71582789 records of 60 bytes need 4294967340 bytes, past
  // 2^32, while 71582788 need 4294967280, which fits and instead fails the file-size check. A span
  // table takes 4 + 40·n bytes: 84 for 2 spans, 124 for 3 and 171798691804 for 0xFFFFFFFF. A
  // second span starting at 4 with 0xFFFFFFFC entries ends past 2^32; with 0xFFFFFFFB it ends
  // exactly at 4294967295.
  const OpenCase cases[] = {
      {"source shorter than a header", false, [](auto& b, size_t, size_t) { b.resize(QraHeader::kSize - 1); }, K::Io,
       "IO error: failed to fill whole buffer"},
      {"magic letter", false, [](auto& b, size_t, size_t) { b[kMagic] = 'X'; }, K::InvalidMagic,
       "Invalid magic for format: QRA"},
      {"magic zero byte", false, [](auto& b, size_t, size_t) { b[kMagic + 3] = 1; }, K::InvalidMagic,
       "Invalid magic for format: QRA"},
      {"version 1", false, [](auto& b, size_t, size_t) { put_u32_at(b, kVersion, 1); }, K::UnsupportedVersion,
       "Unsupported version: 1"},
      {"version 3", false, [](auto& b, size_t, size_t) { put_u32_at(b, kVersion, 3); }, K::UnsupportedVersion,
       "Unsupported version: 3"},
      {"index size overflows 32 bits", false, [](auto& b, size_t, size_t) { put_u32_at(b, kEntryCount, 71582789); },
       K::Corruption, "Corruption detected: QRA index size overflow"},
      {"largest index size that fits", false, [](auto& b, size_t, size_t) { put_u32_at(b, kEntryCount, 71582788); },
       K::Corruption,
       "Corruption detected: QRA index extends beyond file size (" +
           std::to_string(layout_.header.index_offset + 4294967280ull) + " > " + size + ")"},
      {"index range overflows 64 bits", false,
       [](auto& b, size_t, size_t) { put_u64_at(b, kIndexOffset, UINT64_MAX - 100); }, K::Corruption,
       "Corruption detected: QRA index range overflow"},
      {"truncated by one byte", false, [](auto& b, size_t, size_t) { b.pop_back(); }, K::Corruption,
       "Corruption detected: QRA index extends beyond file size (" + size + " > " +
           std::to_string(fixture_.size() - 1) + ")"},
      {"metadata larger than index offset", false,
       [](auto& b, size_t, size_t index) { put_u32_at(b, kMetadataSize, static_cast<uint32_t>(index + 1)); },
       K::Corruption, "Corruption detected: QRA metadata offset underflow"},
      {"metadata starts inside the header", false,
       [](auto& b, size_t, size_t index) {
         // Setting metadata_size to index − 23 puts the metadata start at offset 23, one byte
         // before the 24-byte header ends.
         put_u32_at(b, kMetadataSize, static_cast<uint32_t>(index - (QraHeader::kSize - 1)));
       },
       K::Corruption, "Corruption detected: QRA metadata offset 23 is within header area"},
      {"metadata starts right after the header", false,
       [](auto& b, size_t, size_t index) {
         // A metadata start at offset 24 turns all body bytes into metadata, so the first four
         // body bytes are read as the span count.
         put_u32_at(b, kMetadataSize, static_cast<uint32_t>(index - QraHeader::kSize));
       },
       K::Corruption,
       "Corruption detected: QRA metadata size mismatch: header says " +
           std::to_string(layout_.header.index_offset - QraHeader::kSize) + ", metadata contents require " +
           // the first body's bytes ("char") are then taken as the span count
           std::to_string(span(test::u32_at(fixture_, QraHeader::kSize)))},
      {"records without metadata", false, [](auto& b, size_t, size_t) { put_u32_at(b, kMetadataSize, 0); },
       K::Corruption, "Corruption detected: QRA v2 archives with entries must include namespace metadata"},
      {"span table shorter than its count", true, [](auto& b, size_t, size_t) { put_u32_at(b, kMetadataSize, 2); },
       K::BinRead, "Binary read error: failed to fill whole buffer"},
      {"span count too high", false, [](auto& b, size_t m, size_t) { put_u32_at(b, m + kSpanCount, 3); }, K::Corruption,
       "Corruption detected: QRA metadata size mismatch: header says 84, metadata contents require 124"},
      {"span count at the u32 limit", false,
       [](auto& b, size_t m, size_t) { put_u32_at(b, m + kSpanCount, 0xFFFFFFFF); }, K::Corruption,
       "Corruption detected: QRA metadata size mismatch: header says 84, metadata contents require 171798691804"},
      {"span namespace not zero-filled", false, [](auto& b, size_t m, size_t) { b[m + span(0) + kLabelSize - 1] = 1; },
       K::InvalidNamespace, "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
      {"span namespace empty", false,
       [](auto& b, size_t m, size_t) {
         // Zeroing the whole 32-byte label of the first span leaves that label empty.
         std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(m + span(0)), kLabelSize, 0);
       },
       K::InvalidNamespace, "Invalid namespace: namespace label cannot be empty"},
      {"span namespace not UTF-8", false, [](auto& b, size_t m, size_t) { b[m + span(1)] = 0xFF; }, K::InvalidNamespace,
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"equal span namespaces", false,
       [](auto& b, size_t m, size_t) {
         // Copying the first span's label over the second gives two equal labels, which strict
         // ordering rejects.
         std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(m + span(0)), kLabelSize,
                     b.begin() + static_cast<std::ptrdiff_t>(m + span(1)));
       },
       K::Corruption, "Corruption detected: QRA namespace metadata is not strictly sorted"},
      {"descending span namespaces", false,
       [](auto& b, size_t m, size_t) {
         // Swapping the two labels puts them in descending order.
         const auto first = b.begin() + static_cast<std::ptrdiff_t>(m + span(0));
         std::swap_ranges(first, first + static_cast<std::ptrdiff_t>(kLabelSize),
                          b.begin() + static_cast<std::ptrdiff_t>(m + span(1)));
       },
       K::Corruption, "Corruption detected: QRA namespace metadata is not strictly sorted"},
      {"first span not at 0", false, [](auto& b, size_t m, size_t) { put_u32_at(b, m + span(0) + kSpanStart, 1); },
       K::Corruption, "Corruption detected: QRA namespace metadata is not contiguous: expected start 0, found 1"},
      {"gap before second span", false, [](auto& b, size_t m, size_t) { put_u32_at(b, m + span(1) + kSpanStart, 3); },
       K::Corruption, "Corruption detected: QRA namespace metadata is not contiguous: expected start 4, found 3"},
      {"span end overflows 32 bits", false,
       [](auto& b, size_t m, size_t) { put_u32_at(b, m + span(1) + kSpanEntries, 0xFFFFFFFC); }, K::Corruption,
       "Corruption detected: QRA namespace span overflow"},
      {"span end at the u32 limit", false,
       [](auto& b, size_t m, size_t) { put_u32_at(b, m + span(1) + kSpanEntries, 0xFFFFFFFB); }, K::Corruption,
       "Corruption detected: QRA namespace span exceeds total entry count (4294967295 > 7)"},
      {"span past the records", false, [](auto& b, size_t m, size_t) { put_u32_at(b, m + span(1) + kSpanEntries, 4); },
       K::Corruption, "Corruption detected: QRA namespace span exceeds total entry count (8 > 7)"},
      {"spans cover too few records", false,
       [](auto& b, size_t m, size_t) { put_u32_at(b, m + span(1) + kSpanEntries, 2); }, K::Corruption,
       "Corruption detected: QRA namespace metadata covered 6 entries but header declares 7"},
  };
  // Every case patches a fresh copy. The metadata start is taken from the unpatched header as
  // index_offset − metadata_size.
  for (const auto& c : cases) {
    auto bytes = c.from_empty ? empty : fixture_;
    const size_t index = static_cast<size_t>(test::u64_at(bytes, kIndexOffset));
    c.patch(bytes, index - test::u32_at(bytes, kMetadataSize), index);
    auto reader = open_bytes(bytes);
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().kind(), c.kind) << c.name;
    EXPECT_EQ(reader.error().to_string(), c.message) << c.name;
  }
}

TEST_F(QraReaderTest, TruncatedFileFailsAtOpenThroughTheFile) {
  // Cutting the file cuts the index first, for every length down to a header's.
  for (size_t keep = fixture_.size() - 1; keep >= QraHeader::kSize; keep -= 37) {
    std::vector<uint8_t> bytes(fixture_.begin(), fixture_.begin() + static_cast<std::ptrdiff_t>(keep));
    test::write_bytes(dir_ / "cut.qra", bytes);
    auto reader = QraReader::open(dir_ / "cut.qra");
    ASSERT_FALSE(reader) << keep;
    EXPECT_EQ(reader.error().to_string(), "Corruption detected: QRA index extends beyond file size (" +
                                              std::to_string(fixture_.size()) + " > " + std::to_string(keep) + ")");
  }
}

TEST_F(QraReaderTest, EntryRangeFaultsAreReportedOnLookup) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&, size_t entry)> patch;
    std::string message;
  };
  // The body offset of 0xA9B4FFFF, read from its index record for the expected messages; that
  // record's comp_size is 17.
  const uint64_t terrain_offset = test::u64_at(fixture_, entry_offset(0xA9B4FFFF) + qra_at::kEntryBodyOffset);
  const std::string len = std::to_string(fixture_.size());
  // Entry fields are not validated at open. The reader opens, the damaged record fails on lookup
  // with Corruption, and its neighbour still reads. 1u << 20 is 1048576, past the fixture's end.
  // UINT64_MAX + 17 wraps, so it is reported as an overflow rather than as an out-of-range body.
  const Case cases[] = {
      {"comp_size past the end", [](auto& b, size_t e) { put_u32_at(b, e + qra_at::kEntryCompSize, 5000); },
       "Corruption detected: Entry range out of bounds for 0xA9B4FFFF: offset " + std::to_string(terrain_offset) +
           " + comp_size 5000 > file_len " + len},
      {"offset past the end", [](auto& b, size_t e) { put_u64_at(b, e + qra_at::kEntryBodyOffset, 1u << 20); },
       "Corruption detected: Entry range out of bounds for 0xA9B4FFFF: offset 1048576 + comp_size 17 > file_len " +
           len},
      {"offset overflows", [](auto& b, size_t e) { put_u64_at(b, e + qra_at::kEntryBodyOffset, UINT64_MAX); },
       "Corruption detected: Entry offset overflow for 0xA9B4FFFF: offset 18446744073709551615 + comp_size 17"},
  };
  for (const auto& c : cases) {
    auto bytes = fixture_;
    c.patch(bytes, entry_offset(0xA9B4FFFF));
    auto reader = open_bytes(bytes);
    ASSERT_OK(reader);
    auto body = reader->get_file_in_namespace("eor/cell", 0xA9B4FFFF);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().kind(), DatError::Kind::Corruption) << c.name;
    EXPECT_EQ(body.error().to_string(), c.message) << c.name;
    // Other records are unaffected.
    EXPECT_TRUE(reader->get_file_in_namespace("eor/cell", 0xA9B4FFFE)) << c.name;
  }
  // A body ending exactly at the end of the file is in range.
  auto bytes = fixture_;
  // An offset of file_len − 17 with comp_size 17 ends exactly at file_len, the largest offset the
  // range check allows.
  put_u64_at(bytes, entry_offset(0xA9B4FFFF) + qra_at::kEntryBodyOffset, fixture_.size() - 17);
  auto reader = open_bytes(bytes);
  ASSERT_OK(reader);
  auto tail = reader->get_file_in_namespace("eor/cell", 0xA9B4FFFF);
  ASSERT_OK(tail);
  EXPECT_EQ(*tail, std::vector<uint8_t>(fixture_.end() - 17, fixture_.end()));
}

TEST_F(QraReaderTest, RawBodyIgnoresSizeFieldAndMarkerFlag) {
  auto bytes = fixture_;
  const size_t e = entry_offset(0x0000FFFF);
  // A raw body is comp_size bytes read from offset; neither the size field nor the marker flag
  // changes that.
  put_u32_at(bytes, e + qra_at::kEntrySize, 999);  // size disagrees with comp_size
  bytes[e + qra_at::kEntryFlags] = QraEntry::kFlagMarker;
  auto reader = open_bytes(bytes);
  ASSERT_OK(reader);
  auto body = reader->get_file_in_namespace("eor/cell", 0x0000FFFF);
  ASSERT_OK(body);
  EXPECT_EQ(test::text_of(*body), "cell-far");
}

TEST_F(QraReaderTest, SpanDecidesTheNamespaceNotTheEntry) {
  auto bytes = fixture_;
  const size_t e = entry_offset(0x0000FFFF);
  // The first 32 bytes of an index record hold its namespace label. The span table still places
  // record 0 in "eor/cell", so the lookup works, while decoding the entry's own label fails.
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(e), 32, 0xFF);
  auto reader = open_bytes(bytes);
  ASSERT_OK(reader);
  auto body = reader->get_file_in_namespace("eor/cell", 0x0000FFFF);
  ASSERT_OK(body);
  EXPECT_EQ(test::text_of(*body), "cell-far");
  auto entry = reader->read_entry_at(0);
  ASSERT_OK(entry);
  auto ns = entry->namespace_id();
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().to_string(),
            "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

class CompressedRecordTest : public QraReaderTest {
 protected:
  // Builds a second archive with a 4096-byte repetitive body at 0x42, stored compressed as the
  // assert checks, and a short record at 0x43. The first index record belongs to 0x42, so entry_
  // is index_offset.
  void SetUp() override {
    QraReaderTest::SetUp();
    auto writer = QraStreamWriter::create(path_);
    ASSERT_OK(writer);
    ASSERT_OK(writer->add("eor/portal", 0x42, 0, data_));
    ASSERT_OK(writer->add("eor/portal", 0x43, 0, bytes_of("tail")));
    ASSERT_OK(std::move(*writer).finish());
    bytes_ = read_bytes(path_);
    const auto raw = test::decode_raw(bytes_);
    ASSERT_EQ(raw.index.at(0).flags, QraEntry::kFlagCompressed);
    body_ = raw.index[0].offset;
    comp_size_ = raw.index[0].comp_size;
    entry_ = raw.header.index_offset;
  }

  // Turns an open failure, a success or a lookup error into one string, so each case needs a
  // single comparison.
  std::string lookup_error(const std::vector<uint8_t>& bytes) {
    auto reader = open_bytes(bytes);
    if (!reader) return "open failed: " + reader.error().to_string();
    auto body = reader->get_file_in_namespace("eor/portal", 0x42);
    if (body) return "no error";
    return body.error().to_string();
  }

  std::filesystem::path path_ = dir_ / "compressed.qra";
  std::vector<uint8_t> data_ = repetitive(4096);
  std::vector<uint8_t> bytes_;
  size_t body_ = 0, comp_size_ = 0, entry_ = 0;
};

TEST_F(CompressedRecordTest, ReadsBackDecompressed) {
  auto reader = QraReader::open(path_);
  ASSERT_OK(reader);
  auto body = reader->get_file_in_namespace("eor/portal", 0x42);
  ASSERT_OK(body);
  EXPECT_EQ(*body, data_);
}

TEST_F(CompressedRecordTest, DamagedFramesFailDecompression) {
  auto bad_magic = bytes_;
  // Flipping the first byte of the stored frame breaks the zstd magic number.
  bad_magic[body_] ^= 0xFF;
  EXPECT_EQ(lookup_error(bad_magic), "Failed to recover compressed file 00000042");

  auto cut = bytes_;  // the stored frame loses its last byte
  // Lowering comp_size by one keeps the frame's last byte from the reader.
  put_u32_at(cut, entry_ + qra_at::kEntryCompSize, static_cast<uint32_t>(comp_size_ - 1));
  EXPECT_EQ(lookup_error(cut), "Failed to recover compressed file 00000042");

  auto smaller = bytes_;  // the frame holds more than the stated size
  // Decompression is bounded by the stated size. With 4095 stated, the 4096-byte content fails
  // instead of being cut short.
  put_u32_at(smaller, entry_ + qra_at::kEntrySize, 4095);
  EXPECT_EQ(lookup_error(smaller), "Failed to recover compressed file 00000042");

  auto larger = bytes_;
  put_u32_at(larger, entry_ + qra_at::kEntrySize, 5000);
  // With 5000 stated, the frame decodes fully to 4096 bytes, and only then are the lengths
  // compared.
  EXPECT_EQ(lookup_error(larger), "Corruption detected: Decompressed size mismatch for 0x00000042: expected 5000, got 4096");

  // A compressed entry with no stored bytes decompresses to nothing: that is
  // the record when its size is 0, a size mismatch otherwise.
  auto nothing = bytes_;
  put_u32_at(nothing, entry_ + qra_at::kEntryCompSize, 0);
  EXPECT_EQ(lookup_error(nothing), "Corruption detected: Decompressed size mismatch for 0x00000042: expected 4096, got 0");
  put_u32_at(nothing, entry_ + qra_at::kEntrySize, 0);
  {
    auto reader = open_bytes(nothing);
    ASSERT_OK(reader);
    auto body = reader->get_file_in_namespace("eor/portal", 0x42);
    ASSERT_OK(body);
    EXPECT_TRUE(body->empty());
  }

  // A raw flag on the compressed body returns the stored frame unchanged.
  auto raw = bytes_;
  // Clearing the flags makes the record raw, so the compressed bytes come back exactly as stored.
  raw[entry_ + qra_at::kEntryFlags] = 0;
  auto reader = open_bytes(raw);
  ASSERT_OK(reader);
  auto body = reader->get_file_in_namespace("eor/portal", 0x42);
  ASSERT_OK(body);
  EXPECT_EQ(*body, std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(body_),
                                        bytes_.begin() + static_cast<std::ptrdiff_t>(body_ + comp_size_)));
}

// Compresses data into one zstd frame. record_size sets the content-size flag, which decides
// whether the frame header may carry the length.
std::vector<uint8_t> zstd_frame(const std::vector<uint8_t>& data, bool record_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, record_size ? 1 : 0);
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  // Streaming without a pledged size leaves the content size out of the frame.
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  if (!record_size) ZSTD_compressStream2(cctx, &dst, &in, ZSTD_e_continue);
  // ZSTD_e_end returns how many bytes are still to flush, so looping until 0 leaves a complete
  // frame. An output buffer sized by compressBound can hold it.
  while (ZSTD_compressStream2(cctx, &dst, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(dst.pos);
  return out;
}

// The start of a frame whose header states `stated` bytes of content while
// its blocks so far hold only `data`.
std::vector<uint8_t> frame_stating(uint64_t stated, const std::vector<uint8_t>& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The pledged size is written into the frame header. ZSTD_e_flush emits blocks without closing
  // the frame, so the blocks never reach the pledged size.
  ZSTD_CCtx_setPledgedSrcSize(cctx, stated);
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 32);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  while (ZSTD_compressStream2(cctx, &dst, &in, ZSTD_e_flush) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(dst.pos);
  return out;
}

// decompress_zstd(input, expected) returns the decoded content when it fits in expected bytes. It
// returns nullopt when the content would exceed expected or the input is not whole valid zstd.
// Empty input decodes to nothing, whatever expected is.
TEST(DecompressZstd, BoundedByTheExpectedSize) {
  const auto small = repetitive(1000);
  const auto big = repetitive(300 * 1024);  // larger than the initial output grant
  const auto sized = zstd_frame(small, true);
  ASSERT_NE(ZSTD_getFrameContentSize(sized.data(), sized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  const auto unsized = zstd_frame(big, false);
  ASSERT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  // Two concatenated frames decode one after the other: two 1000-byte frames give 2000 bytes.
  auto two_frames = sized;
  two_frames.insert(two_frames.end(), sized.begin(), sized.end());
  auto small_twice = small;
  small_twice.insert(small_twice.end(), small.begin(), small.end());
  const auto empty_frame = zstd_frame({}, true);
  // A few bytes stating 2^60 bytes of content: believing the header would
  // ask for an allocation no machine grants.
  const auto overstated = frame_stating(uint64_t{1} << 60, small);
  ASSERT_EQ(ZSTD_getFrameContentSize(overstated.data(), overstated.size()), uint64_t{1} << 60);

  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    size_t expected;
    std::optional<std::vector<uint8_t>> result;
  };
  // expected acts as a hard limit: one byte short fails, while extra room returns the real,
  // shorter content.
  const Case cases[] = {
      {"exact size", sized, 1000, small},
      {"room to spare returns the shorter output", sized, 5000, small},
      {"one byte short", sized, 999, std::nullopt},
      {"no content size, exact", unsized, big.size(), big},
      {"no content size, room to spare", unsized, big.size() + 100000, big},
      {"no content size, one byte short", unsized, big.size() - 1, std::nullopt},
      {"two frames", two_frames, 2000, small_twice},
      {"two frames, one byte short", two_frames, 1999, std::nullopt},
      {"empty frame", empty_frame, 0, std::vector<uint8_t>{}},
      {"no input gives no output", {}, 10, std::vector<uint8_t>{}},
      {"no input, nothing expected", {}, 0, std::vector<uint8_t>{}},
      {"not zstd", bytes_of("plain text, not a frame"), 100, std::nullopt},
      {"truncated frame", std::vector<uint8_t>(unsized.begin(), unsized.end() - 1), big.size(), std::nullopt},
      {"header states far more than the frame holds", overstated, SIZE_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decompress_zstd(c.input, c.expected), c.result) << c.name;
  }
}

// Counts positional reads, to check that lookups read only what they need.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  std::expected<uint64_t, common::IoError> size() const override { return inner_.size(); }
  std::expected<void, common::IoError> read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const override {
    reads.fetch_add(1);
    return inner_.read_exact_at(buffer, offset);
  }
  mutable std::atomic<int> reads{0};

 private:
  MemorySource inner_;
};

TEST_F(QraReaderTest, BinarySearchOverManyRecordsAndEmptySpans) {
  // Namespaces "a" (empty span), "m" (1000 ids, stride 3), "m/x" (one id),
  // "z" (empty span). Bodies are the ids' decimal texts.
  std::vector<uint8_t> bodies;
  std::vector<QraEntry> index;
  // Each entry is raw, with size and comp_size equal to its body length and its offset just past
  // the bodies added so far. Ids are pushed in increasing order within each span, as a binary
  // search needs.
  auto add = [&](const char* ns, uint32_t id) {
    const auto body = bytes_of(std::to_string(id));
    index.push_back(QraEntry{ns_bytes(ns), id, 0, QraHeader::kSize + bodies.size(), static_cast<uint32_t>(body.size()),
                             static_cast<uint32_t>(body.size()), 0, 0, 0});
    bodies.insert(bodies.end(), body.begin(), body.end());
  };
  for (uint32_t i = 0; i < 1000; ++i) add("m", 3 * i + 1);
  add("m/x", 7);
  const std::vector<QraNamespaceIndexEntry> spans = {
      {ns_bytes("a"), 0, 0}, {ns_bytes("m"), 0, 1000}, {ns_bytes("m/x"), 1000, 1}, {ns_bytes("z"), 1001, 0}};
  auto source = std::make_unique<CountingSource>(assemble(bodies, spans, index));
  // Kept after the move because the reader owns the source, so the pointer stays valid for the
  // rest of the test.
  CountingSource* counter = source.get();
  auto reader = QraReader::from_source(std::move(source));
  ASSERT_OK(reader);
  ASSERT_EQ(reader->namespace_spans().size(), 4u);
  auto loaded = reader->read_index();
  ASSERT_OK(loaded);

  int most_reads = 0;
  // Ids run 1, 4, …, 2998. Their neighbours id − 1 and id + 1 are never ids, so both must miss on
  // both paths.
  for (uint32_t i = 0; i < 1000; ++i) {
    const uint32_t id = 3 * i + 1;
    counter->reads = 0;
    auto body = reader->get_file_in_namespace("m", id);
    ASSERT_OK(body);
    most_reads = std::max(most_reads, counter->reads.load());
    EXPECT_EQ(test::text_of(*body), std::to_string(id));
    auto indexed = reader->get_file_in_namespace_indexed(*loaded, "m", id);
    ASSERT_OK(indexed);
    EXPECT_EQ(*indexed, *body);
    for (uint32_t miss : {id - 1, id + 1}) {
      EXPECT_EQ(reader->get_file_in_namespace("m", miss).error().kind(), DatError::Kind::NotFound) << miss;
      EXPECT_EQ(reader->get_file_in_namespace_indexed(*loaded, "m", miss).error().kind(), DatError::Kind::NotFound);
    }
  }
  // A binary search over 1000 entries takes about ten probes of one index record each, plus one
  // body read; a linear scan would need hundreds.
  EXPECT_LE(most_reads, 10 + 1 + 1) << "about log2(1000) + 1 index reads and one body read";
  EXPECT_EQ(test::text_of(*reader->get_file_in_namespace("m/x", 7)), "7");
  for (const char* empty_ns : {"a", "z"}) {
    auto body = reader->get_file_in_namespace(empty_ns, 7);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().to_string(), "File ID 00000007 not found in provider");
  }
  // A loaded index shorter than the spans claim fails like a read past the end.
  auto cut = reader->get_file_in_namespace_indexed(std::span<const QraEntry>(*loaded).first(10), "m", 3 * 999 + 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "IO error: failed to fill whole buffer");
}

TEST_F(QraReaderTest, ConcurrentLookupsOnOneReader) {
  auto reader = QraReader::open(fixture_path_);
  ASSERT_OK(reader);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each run 100 rounds over the seven fixture records on one shared reader. wrong
    // counts both failed lookups and mismatched bodies.
    threads.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        for (const auto& r : dat_testing::kFixtureRecords) {
          auto body = reader->get_file_in_namespace(r.ns, r.file_id);
          if (!body || test::text_of(*body) != r.body) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(QraRecords, RoundTripAtFieldExtremes) {
  // Every field holds an extreme or a distinctive pattern, so a swapped, truncated or
  // sign-extended field shows up in the round trip.
  const QraHeader header{{'Q', 'R', 'A', 0}, 0xFFFFFFFF, 0x80000001, UINT64_MAX, 0x12345678};
  const QraEntry entry{ns_bytes("eor/portal"), 0xFFFFFFFF, 0x80000000, 0x0102030405060708, 0xFFFFFFFF, 1, 0xFF, 0x7F,
                       0xBEEF};
  const QraNamespaceIndexEntry span{ns_bytes(std::string(32, 'q')), 0xFFFFFFFF, 0x01020304};
  std::vector<uint8_t> bytes;
  common::ByteWriter w(bytes);
  header.write(w);
  entry.write(w);
  span.write(w);
  // The three sizes add up with no padding: 24 + 60 + 40 bytes.
  ASSERT_EQ(bytes.size(), QraHeader::kSize + QraEntry::kSize + QraNamespaceIndexEntry::kSize);
  common::ByteCursor cursor(bytes);
  EXPECT_EQ(QraHeader::read(cursor), header);
  EXPECT_EQ(QraEntry::read(cursor), entry);
  EXPECT_EQ(QraNamespaceIndexEntry::read(cursor), span);
  // Little-endian and unpadded: reserved is the entry's last two bytes.
  EXPECT_EQ(bytes[24 + 58], 0xEF);
  EXPECT_EQ(bytes[24 + 59], 0xBE);
}

TEST(QraRecords, ShortBufferNamesTheFieldAndRewinds) {
  const std::vector<uint8_t> zeros(100, 0);
  struct Case {
    size_t available;
    std::function<std::optional<common::ReadError>(common::ByteCursor&)> decode;
    std::string context;
  };
  // Reduces a read result to its error, or nullopt on success, so all three record types fit one
  // function type.
  auto error_of = [](auto result) -> std::optional<common::ReadError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Each available count stops the decode inside the named field. Zero bytes fail at magic, one
  // byte short of a record fails at its last field, and kEntryBodyOffset + 5 leaves only 5 of the
  // 8 bytes of offset.
  const Case cases[] = {
      {0, [&](auto& c) { return error_of(QraHeader::read(c)); }, "While parsing field 'magic' in QraHeader"},
      {QraHeader::kSize - 1, [&](auto& c) { return error_of(QraHeader::read(c)); },
       "While parsing field 'metadata_size' in QraHeader"},
      {qra_at::kEntryBodyOffset + 5, [&](auto& c) { return error_of(QraEntry::read(c)); },
       "While parsing field 'offset' in QraEntry"},
      {QraEntry::kSize - 1, [&](auto& c) { return error_of(QraEntry::read(c)); },
       "While parsing field 'reserved' in QraEntry"},
      {qra_at::kLabelSize - 1, [&](auto& c) { return error_of(QraNamespaceIndexEntry::read(c)); },
       "While parsing field 'namespace' in QraNamespaceIndexEntry"},
      {QraNamespaceIndexEntry::kSize - 1, [&](auto& c) { return error_of(QraNamespaceIndexEntry::read(c)); },
       "While parsing field 'entry_count' in QraNamespaceIndexEntry"},
  };
  for (const auto& c : cases) {
    common::ByteCursor cursor(std::span<const uint8_t>(zeros).first(c.available));
    auto error = c.decode(cursor);
    ASSERT_TRUE(error.has_value()) << c.context;
    // A failed read leaves the cursor at its starting position.
    EXPECT_EQ(cursor.position(), 0u) << c.context;
    // Converted to DatError, the text carries the field, the record type and the source location.
    EXPECT_EQ(DatError(*error).to_string(),
              "Binary read error: failed to fill whole buffer (" + c.context + " at libs/dat/src/archive)");
  }
}

}  // namespace
}  // namespace dat

namespace dat {
namespace {

TEST(QraReaderBudget, ChargesIndexAndBodiesBeforeAllocating) {
  // One record whose 1 MiB body compresses to a few dozen bytes: the full
  // size is refused before decompressing, and nothing stays charged.
  const std::vector<uint8_t> body(1 << 20, 'x');
  std::vector<uint8_t> frame(ZSTD_compressBound(body.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), body.data(), body.size(), 3));
  // A single compressed entry whose frame starts right after the header.
  QraEntry entry{test::ns_bytes("eor/portal"),
                 7,
                 0,
                 QraHeader::kSize,
                 static_cast<uint32_t>(body.size()),
                 static_cast<uint32_t>(frame.size()),
                 QraEntry::kFlagCompressed,
                 0,
                 0};
  const auto archive = assemble(frame, {{test::ns_bytes("eor/portal"), 0, 1}}, {entry});
  // An index record is charged at its in-memory size, sizeof(QraEntry).
  const uint64_t index_cost = sizeof(QraEntry);

  // One byte short of the index, the stored frame and the decompressed body together. The index
  // and frame charges pass; the 1048576-byte body does not.
  common::MemoryBudget small(index_cost + frame.size() + body.size() - 1);
  auto reader = QraReader::from_source(std::make_unique<MemorySource>(archive));
  ASSERT_TRUE(reader);
  reader->set_memory_budget(&small);
  auto index = reader->read_index();
  ASSERT_TRUE(index);
  EXPECT_EQ(small.in_use(), index_cost);
  // The message counts the frame as already in use, so the stored bytes are charged before the
  // body is checked. After the refusal only the index remains charged.
  auto refused = reader->read_entry_data((*index)[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DatError::Kind::OverBudget);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("record 0x00000007 needs 1048576 bytes, over the memory budget of {} bytes ({} bytes "
                        "already in use)",
                        small.limit(), index_cost + frame.size()));
  EXPECT_EQ(small.in_use(), index_cost);

  common::MemoryBudget enough(index_cost + frame.size() + body.size());
  // The index loaded earlier was charged to small, so enough sees only this lookup.
  reader->set_memory_budget(&enough);
  auto read = reader->get_file_in_namespace("eor/portal", 7);
  ASSERT_TRUE(read) << read.error().debug_string();
  EXPECT_EQ(*read, body);
  EXPECT_EQ(enough.in_use(), body.size());  // the body stays charged to its holder

  // A body whose read fails reports the read's error, not the budget's.
  class BodyReadFails final : public ByteSource {
   public:
    // Fails only the read that starts at the body offset, returning EIO, and passes every other
    // read to the inner source.
    BodyReadFails(std::vector<uint8_t> bytes, uint64_t body_at) : inner_(std::move(bytes)), body_at_(body_at) {}
    std::expected<uint64_t, common::IoError> size() const override { return inner_.size(); }
    std::expected<void, common::IoError> read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const override {
      if (offset == body_at_) return std::unexpected(common::IoError::from_errno(EIO));
      return inner_.read_exact_at(buffer, offset);
    }

   private:
    MemorySource inner_;
    uint64_t body_at_;
  };
  auto failing = QraReader::from_source(std::make_unique<BodyReadFails>(archive, entry.offset));
  ASSERT_TRUE(failing);
  // This budget fits only the stored frame. The body read fails first, so the error is Io, and the
  // frame's charge is returned afterwards.
  common::MemoryBudget stored_only(frame.size());
  failing->set_memory_budget(&stored_only);
  auto unread = failing->read_entry_data(entry);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind(), DatError::Kind::Io) << unread.error().debug_string();
  EXPECT_EQ(stored_only.in_use(), 0u);

  common::MemoryBudget tiny(10);
  reader->set_memory_budget(&tiny);
  // With only 10 bytes the index is refused. The stated need is sizeof(QraEntry) plus 60, the size
  // of the single 60-byte on-disk record.
  auto no_index = reader->read_index();
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().to_string(),
            fmt::format("index of 1 entries needs {} bytes, over the memory budget of 10 bytes", index_cost + 60));
}

}  // namespace
}  // namespace dat
