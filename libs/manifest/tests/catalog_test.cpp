/*
 * Tests the NamespaceCatalog binary codec: byte-exact output from encode() and encode_body(),
 * round trips through read_from(), one named error for each kind of damage, and write_to() on
 * working and failing descriptors. The helpers build catalog files by hand, so reader tests do not
 * depend on the encoder. Such a file has a 16-byte header (magic, version, flags, reserved bytes,
 * entry count), then the entry stream, then a CRC-32 and a trailing magic. Each entry is a ULEB128
 * file-id delta from the previous entry, a 16-byte SHA-256 prefix and a ULEB128 size, so one entry
 * takes 18 to 31 bytes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/cursor.h"
#include "common/file.h"
#include "common/leb128.h"
#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "manifest/catalog.h"
#include "manifest/manifest.h"

namespace manifest {
namespace {

using Bytes = std::vector<uint8_t>;

// Where the catalog's fields sit (see the layout in manifest/catalog.h), for
// the tests that damage them; the footer is the CRC then the trailing magic.
namespace catalog_at {
constexpr size_t kMagic = 0;
constexpr size_t kVersion = 4;
constexpr size_t kFlags = 5;
constexpr size_t kReserved = 6;
// Little-endian u32; the four reserved bytes at kReservedTail sit between it and the entry stream.
constexpr size_t kEntryCount = 8;
constexpr size_t kReservedTail = 12;
constexpr size_t kEntries = 16;
// Four CRC bytes and four trailer bytes, so the body the CRC covers ends this many bytes before
// the end of the file.
constexpr size_t kFooterSize = 8;
// The crc, from the end of the file.
constexpr size_t kCrcFromEnd = kFooterSize;
}  // namespace catalog_at

// Bit-at-a-time CRC-32 (reflected 0xEDB88320), independent of zlib.
uint32_t reference_crc32(std::span<const uint8_t> bytes) {
  // Starts from all ones and inverts at the end, as CRC-32 does, so empty input gives zero.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only after a 1 bit is shifted out, with no branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends v low byte first, the little-endian order the catalog uses for its u32 fields.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A catalog file around a hand-made entry stream: header with `count`, the
// stream, a correct CRC and the trailer.
Bytes file_with_stream(uint32_t count, const Bytes& stream, uint8_t version = 1, uint8_t flags = 0) {
  // Offsets 0 to 7 hold the magic, version, flags and two zero reserved bytes. The count goes at 8
  // and four zero reserved bytes at 12, so the stream starts at catalog_at::kEntries. Count and
  // stream are not checked against each other, which lets tests declare a wrong count.
  Bytes out = {'Q', 'R', 'N', 'S', version, flags, 0, 0};
  put_u32(out, count);
  put_u32(out, 0);
  out.insert(out.end(), stream.begin(), stream.end());
  // The CRC covers the header and the stream but not itself or the trailer.
  put_u32(out, reference_crc32(out));
  out.insert(out.end(), {'S', 'N', 'R', 'Q'});
  return out;
}

// Replaces the CRC of a file whose body was edited.
void refresh_crc(Bytes& file) {
  // Precondition: the file ends with the 8-byte footer. The CRC slot is overwritten in place,
  // little-endian, with the CRC of everything before it.
  const size_t body = file.size() - catalog_at::kCrcFromEnd;
  const uint32_t crc = reference_crc32(std::span<const uint8_t>(file).first(body));
  for (int i = 0; i < 4; ++i) file[body + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

std::array<uint8_t, 16> prefix_of(std::string_view body) {
  // Keeps the first 16 of the 32 digest bytes, the length of an entry's prefix.
  const auto digest = sha256_digest({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  std::array<uint8_t, 16> prefix{};
  std::copy_n(digest.begin(), 16, prefix.begin());
  return prefix;
}

// A prefix whose bytes all equal value, which makes entries easy to tell apart in expected
// streams.
std::array<uint8_t, 16> filled(uint8_t value) {
  std::array<uint8_t, 16> prefix{};
  prefix.fill(value);
  return prefix;
}

Bytes leb(uint64_t value) {
  Bytes out;
  common::write_uleb128(out, value);
  return out;
}

// Hand-encodes one entry in the form the reader expects. With delta and size both below 128 it is
// 1 + 16 + 1 = 18 bytes.
Bytes entry_bytes(uint64_t delta, uint8_t prefix_byte, uint64_t size) {
  Bytes out = leb(delta);
  const auto prefix = filled(prefix_byte);
  out.insert(out.end(), prefix.begin(), prefix.end());
  const Bytes s = leb(size);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Crc32Ieee, MatchesTheStandardCheckValueAndAReference) {
  const std::string_view check = "123456789";
  // The standard CRC-32 check value for the ASCII digits 1 through 9.
  EXPECT_EQ(crc32_ieee({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
  // The fixed seed keeps the random data, and so any failure, reproducible.
  std::mt19937 rng(7);
  Bytes data(4099);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Several lengths up to the whole odd-sized buffer, each compared with the bitwise reference.
  // The failing length is printed.
  for (size_t len : {size_t{16}, size_t{17}, size_t{1000}, data.size()}) {
    const auto part = std::span<const uint8_t>(data).first(len);
    EXPECT_EQ(crc32_ieee(part), reference_crc32(part)) << len;
  }
}

TEST(NamespaceCatalogEncode, EmptyCatalogIsTheTwentyFourByteFile) {
  // With no entries the file is the header with a zero count plus the footer: 16 + 8 = 24 bytes.
  const NamespaceCatalog catalog("eor/local", 0, {});
  const Bytes expected = {0x51, 0x52, 0x4E, 0x53, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0xA2, 0xF2, 0x52, 0x09, 0x53, 0x4E, 0x52, 0x51};
  EXPECT_EQ(catalog.encode(), expected);
  // encode_body() is the part the CRC covers: the header and entry stream without the footer.
  EXPECT_EQ(catalog.encode_body(), Bytes(expected.begin(), expected.begin() + 16));
  const auto back = NamespaceCatalog::read_from(expected, "eor/local");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, catalog);
}

TEST(NamespaceCatalogEncode, OneEntryIsTheFortyFiveByteFile) {
  const auto prefix = prefix_of("chargen-stub");
  const NamespaceCatalog catalog("eor/portal", 0, {{prefix, 12, 0x0E000002}});
  const Bytes file = catalog.encode();
  // 16 header bytes, a 4-byte delta, 16 prefix bytes, a 1-byte size and the 8-byte footer: 16 + 4
  // + 16 + 1 + 8 = 45.
  ASSERT_EQ(file.size(), 45u);
  const Bytes header = {0x51, 0x52, 0x4E, 0x53, 0x01, 0x00, 0x00, 0x00,
                        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 16), header);
  // The first delta counts from zero. 0x0E000002 in 7-bit groups, low first, is 2, 0, 0, 0x70,
  // with the high bit set on every byte but the last.
  EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 20), (Bytes{0x82, 0x80, 0x80, 0x70}));
  EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 36), Bytes(prefix.begin(), prefix.end()));
  // A size of 12 fits in one ULEB128 byte.
  EXPECT_EQ(file[36], 0x0C);
  // The CRC covers the 37 bytes before it and is stored little-endian.
  const uint32_t crc = reference_crc32(std::span<const uint8_t>(file).first(37));
  EXPECT_EQ(Bytes(file.begin() + 37, file.begin() + 41),
            (Bytes{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                   static_cast<uint8_t>(crc >> 24)}));
  EXPECT_EQ(Bytes(file.begin() + 41, file.end()), (Bytes{0x53, 0x4E, 0x52, 0x51}));

  const auto back = NamespaceCatalog::read_from(file, "eor/portal");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, catalog);
}

TEST(NamespaceCatalogEncode, ConstructorSortsStablyByFileId) {
  // The ids given are 9, 7, 7, 0. The constructor orders entries by file_id and keeps input order
  // among equal ids.
  const NamespaceCatalog catalog("ns", 0,
                                 {{filled(1), 10, 9}, {filled(2), 20, 7}, {filled(3), 30, 7}, {filled(4), 40, 0}});
  ASSERT_EQ(catalog.entries().size(), 4u);
  EXPECT_EQ(catalog.entries()[0].file_id, 0u);
  EXPECT_EQ(catalog.entries()[1].size, 20u);  // the two 7s keep their order
  EXPECT_EQ(catalog.entries()[2].size, 30u);
  EXPECT_EQ(catalog.entries()[3].file_id, 9u);

  // The catalog is read back under a different name and ns() reports the name passed to read_from,
  // so the name is not part of the encoded bytes.
  const auto back = NamespaceCatalog::read_from(catalog.encode(), "other");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ns(), "other");
  EXPECT_EQ(back->flags(), 0);
  EXPECT_EQ(back->entries(), catalog.entries());
}

TEST(NamespaceCatalogEncode, RepeatedIdsEncodeAsZeroDeltas) {
  const NamespaceCatalog catalog("ns", 0, {{filled(0xAA), 1, 7}, {filled(0xBB), 2, 5}, {filled(0xCC), 3, 5}});
  const Bytes body = catalog.encode_body();
  // Sorted by id, the entries are 5 (0xBB), 5 (0xCC) and 7 (0xAA), so the deltas are 5, 0 and 2; a
  // repeated id costs one zero byte.
  const Bytes expected_stream =
      concat({entry_bytes(5, 0xBB, 2), entry_bytes(0, 0xCC, 3), entry_bytes(2, 0xAA, 1)});
  // encode_body() has no footer, so the stream runs from the end of the 16-byte header to the end.
  EXPECT_EQ(Bytes(body.begin() + 16, body.end()), expected_stream);
  const auto back = NamespaceCatalog::read_from(catalog.encode(), "ns");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->entries().size(), 3u);
  EXPECT_EQ(back->entries()[0].file_id, 5u);
  EXPECT_EQ(back->entries()[1].file_id, 5u);
  EXPECT_EQ(back->entries()[2].file_id, 7u);
  EXPECT_EQ(back->entries(), catalog.entries());
}

TEST(NamespaceCatalogEncode, ExtremeValuesTakeTheLongestEntry) {
  const NamespaceCatalog catalog("ns", 0, {{filled(0xFF), UINT64_MAX, 0xFFFFFFFF}});
  const Bytes file = catalog.encode();
  // A 32-bit id needs 5 ULEB128 bytes and a 64-bit size needs 10, so the largest entry is 5 + 16 +
  // 10 = 31 bytes after the 24 fixed ones.
  EXPECT_EQ(file.size(), 24u + 31u);
  const auto back = NamespaceCatalog::read_from(file, "ns");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, catalog);
}

TEST(NamespaceCatalogEncode, RandomCatalogsRoundTrip) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20; ++round) {
    // Each round has 0 to 299 entries, so an empty catalog can come up too.
    std::vector<CatalogEntry> entries(rng() % 300);
    for (auto& e : entries) {
      for (auto& b : e.sha256_prefix) b = static_cast<uint8_t>(rng());
      // Shifting by a random amount spreads sizes over every bit length, and so over every ULEB128
      // length.
      e.size = rng() >> (rng() % 64);
      // A shift of 32 to 63 leaves at most 32 significant bits, so the cast keeps the value whole
      // while ids still vary in size.
      e.file_id = static_cast<uint32_t>(rng() >> (32 + rng() % 32));
    }
    const NamespaceCatalog catalog("eor/cell", 0, entries);
    const Bytes file = catalog.encode();
    // Both bounds follow from the per-entry range of 18 to 31 bytes.
    EXPECT_GE(file.size(), 24 + 18 * entries.size());
    EXPECT_LE(file.size(), 24 + 31 * entries.size());
    const auto back = NamespaceCatalog::read_from(file, "eor/cell");
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, catalog);
  }
}

TEST(CatalogError, DisplayAndDebugTexts) {
  const struct {
    CatalogError error;
    const char* text;
    const char* debug;
  } cases[] = {
      {CatalogError::bad_magic(), "bad magic \xE2\x80\x94 not a NamespaceCatalog binary", "BadMagic"},
      {CatalogError::bad_trailing_magic(), "bad trailing magic \xE2\x80\x94 file truncated or corrupted",
       "BadTrailingMagic"},
      {CatalogError::unsupported_version(2), "unsupported catalog version 2 (this build expects v1)",
       "UnsupportedVersion(2)"},
      {CatalogError::unsupported_version(255), "unsupported catalog version 255 (this build expects v1)",
       "UnsupportedVersion(255)"},
      {CatalogError::unknown_flags(1), "unknown flag bits 0x01", "UnknownFlags(1)"},
      {CatalogError::unknown_flags(0xFE), "unknown flag bits 0xfe", "UnknownFlags(254)"},
      {CatalogError::crc_mismatch(0x12345678, 0xABCD),
       "crc32 mismatch: header+entries hash to 0000abcd, footer says 12345678",
       "CrcMismatch { expected: 305419896, got: 43981 }"},
      {CatalogError::entry_count_overflow(5, 40), "entry count overflow: declared 5 but only 40 bytes remain",
       "EntryCountOverflow { declared: 5, available: 40 }"},
      {CatalogError::truncated(23), "truncated input at offset 23", "Truncated(23)"},
  };
  // to_string() gives the readable text, with flags as two lowercase hex digits and CRCs as eight.
  // debug_string() gives the variant-style form with numbers in decimal. crc_mismatch takes the
  // footer value first, while its text names the computed hash first.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// A valid two-entry file and named corruptions of it, each with its error.
TEST(NamespaceCatalogRead, RejectsCorruptions) {
  const Bytes stream = concat({entry_bytes(3, 0x11, 100), entry_bytes(300, 0x22, 5)});  // 18 + 19 bytes
  ASSERT_EQ(stream.size(), 37u);
  const Bytes good = file_with_stream(2, stream);
  ASSERT_TRUE(NamespaceCatalog::read_from(good, "ns").has_value());

  // The CRC is left stale, so each case built this way shows that its check happens before the CRC
  // comparison.
  const auto edited = [&](size_t offset, uint8_t value) {
    Bytes f = good;
    f[offset] = value;
    return f;
  };
  // Rewrites the little-endian count and refreshes the CRC. The reader then passes the CRC check
  // and has to judge the count against the stream itself.
  const auto with_count = [&](uint32_t count) {
    Bytes f = good;
    for (int i = 0; i < 4; ++i)
      f[catalog_at::kEntryCount + static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
    refresh_crc(f);
    return f;
  };
  Bytes longer = good;
  longer.push_back(0);
  // good is 16 + 37 + 8 = 61 bytes, so the CRC starts at 53, where the entry region ends.
  const size_t crc_at = good.size() - catalog_at::kCrcFromEnd;
  Bytes wrong_crc = edited(crc_at, static_cast<uint8_t>(good[crc_at] ^ 0x01));

  // Inputs under 24 bytes are truncated at their own length, whatever bytes they hold. When bits
  // other than 0x01 are set, the flags error reports only those bits (0x03 gives 0x02, 0xFF gives
  // 0xFE); 0x01 alone reports 0x01. The trailer is read from the last four bytes, so a single
  // extra byte breaks it.
  const struct {
    const char* name;
    Bytes file;
    CatalogError error;
  } cases[] = {
      {"empty input", {}, CatalogError::truncated(0)},
      {"23 bytes", Bytes(good.begin(), good.begin() + catalog_at::kEntries + catalog_at::kFooterSize - 1),
       CatalogError::truncated(23)},
      {"23 bytes of anything", Bytes(23, 0xFF), CatalogError::truncated(23)},
      {"magic", edited(catalog_at::kMagic, 'q'), CatalogError::bad_magic()},
      {"magic last byte", edited(catalog_at::kMagic + 3, 'Q'), CatalogError::bad_magic()},
      {"version 2", edited(catalog_at::kVersion, 2), CatalogError::unsupported_version(2)},
      {"version 0", edited(catalog_at::kVersion, 0), CatalogError::unsupported_version(0)},
      {"full-digest flag", edited(catalog_at::kFlags, CATALOG_FLAG_FULL_SHA256), CatalogError::unknown_flags(0x01)},
      {"flags 0x03", edited(catalog_at::kFlags, 0x03), CatalogError::unknown_flags(0x02)},
      {"flags 0x80", edited(catalog_at::kFlags, 0x80), CatalogError::unknown_flags(0x80)},
      {"flags 0xff", edited(catalog_at::kFlags, 0xFF), CatalogError::unknown_flags(0xFE)},
      {"trailer", edited(good.size() - 1, 'R'), CatalogError::bad_trailing_magic()},
      {"one byte too many", longer, CatalogError::bad_trailing_magic()},
      {"stored crc", wrong_crc,
       CatalogError::crc_mismatch(common::load_u32_le(wrong_crc.data() + crc_at),
                                  reference_crc32(std::span<const uint8_t>(good).first(crc_at)))},
      {"count 3 for two entries", with_count(3), CatalogError::truncated(catalog_at::kEntries + 37)},
      {"count 0xFFFFFFFF", with_count(0xFFFFFFFF), CatalogError::truncated(catalog_at::kEntries + 37)},
      {"count 1 for two entries", with_count(1), CatalogError::entry_count_overflow(1, 37)},
      {"count 0 for two entries", with_count(0), CatalogError::entry_count_overflow(0, 37)},
      {"prefix cut short", file_with_stream(1, concat({leb(1), Bytes(10, 0xAB)})), CatalogError::truncated(17)},
      {"size missing", file_with_stream(1, concat({leb(1), Bytes(16, 0xAB)})), CatalogError::truncated(33)},
      {"size unterminated", file_with_stream(1, concat({leb(1), Bytes(16, 0xAB), {0x80}})),
       CatalogError::truncated(33)},
      {"delta unterminated", file_with_stream(1, Bytes{0x80, 0x80}), CatalogError::truncated(16)},
      {"second delta missing", file_with_stream(2, entry_bytes(1, 0, 1)), CatalogError::truncated(34)},
      {"ids pass 0xFFFFFFFF", file_with_stream(2, concat({entry_bytes(0xFFFFFFFF, 0, 1), entry_bytes(1, 0, 1)})),
       CatalogError::entry_count_overflow(2, 40)},
      {"empty count with a stray byte", file_with_stream(0, Bytes{0x00}), CatalogError::entry_count_overflow(0, 1)},
  };
  // A field cut off in the entry region is reported as truncated at the offset where it starts: 17
  // for a prefix after a 1-byte delta, 33 for a size, 34 for a second delta, 53 for a third delta
  // after the 37-byte stream. Bytes left over after the declared entries, or ids running past
  // 0xFFFFFFFF, give entry_count_overflow with the declared count and the region's length.
  for (const auto& c : cases) {
    const auto read = NamespaceCatalog::read_from(c.file, "ns");
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name << ": got " << read.error().debug_string() << ", want "
                                     << c.error.debug_string();
  }
}

TEST(NamespaceCatalogRead, AnyChangedBodyByteIsACrcMismatch) {
  const NamespaceCatalog catalog("ns", 0, {{prefix_of("a"), 1, 2}, {prefix_of("bb"), 2, 0x0E000002}});
  const Bytes good = catalog.encode();
  const size_t body = good.size() - catalog_at::kCrcFromEnd;
  const uint32_t stored = common::load_u32_le(good.data() + body);
  for (size_t offset = catalog_at::kReserved; offset < body; ++offset) {  // past magic, version and flags
    Bytes bad = good;
    // Flipping any byte from the reserved ones through the stream, including the count, gives a
    // CRC mismatch rather than a count or entry error. So the CRC is compared before the entries
    // are read.
    bad[offset] ^= 0x40;
    const auto read = NamespaceCatalog::read_from(bad, "ns");
    ASSERT_FALSE(read.has_value()) << offset;
    ASSERT_EQ(read.error().kind(), CatalogError::Kind::CrcMismatch) << offset;
    EXPECT_EQ(read.error().expected_crc(), stored);
    const uint32_t computed = reference_crc32(std::span<const uint8_t>(bad).first(body));
    EXPECT_EQ(read.error().got_crc(), computed);
    char text[96];
    // The computed hash is printed first, then the stored footer value, each as eight lowercase
    // hex digits.
    std::snprintf(text, sizeof text, "crc32 mismatch: header+entries hash to %08x, footer says %08x", computed,
                  stored);
    EXPECT_EQ(read.error().to_string(), text);
  }
}

TEST(NamespaceCatalogRead, ReservedBytesAreNotChecked) {
  Bytes file = NamespaceCatalog("ns", 0, {{filled(7), 3, 4}}).encode();
  file[catalog_at::kReserved] = 0xAA;
  file[catalog_at::kReserved + 1] = 0xBB;
  file[catalog_at::kReservedTail] = 0xCC;
  file[catalog_at::kReservedTail + 3] = 0xDD;
  // With the CRC refreshed the edits pass that check, and the reader ignores bytes 6, 7 and 12 to
  // 15.
  refresh_crc(file);
  const auto read = NamespaceCatalog::read_from(file, "ns");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->entries(), (std::vector<CatalogEntry>{{filled(7), 3, 4}}));
}

TEST(NamespaceCatalogRead, OnlyTheLowThirtyTwoBitsOfADeltaCount) {
  // A delta of 2^32 + 5 moves the id by 5.
  const Bytes file = file_with_stream(1, concat({leb((uint64_t{1} << 32) + 5), Bytes(16, 1), leb(9)}));
  const auto read = NamespaceCatalog::read_from(file, "ns");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->entries().size(), 1u);
  EXPECT_EQ(read->entries()[0].file_id, 5u);
  EXPECT_EQ(read->entries()[0].size, 9u);
}

TEST(NamespaceCatalogRead, EveryTruncationFails) {
  const Bytes good = NamespaceCatalog("ns", 0, {{filled(1), 1, 1}, {filled(2), 300, 0x0E000002}}).encode();
  for (size_t len = 0; len < good.size(); ++len) {
    const auto read = NamespaceCatalog::read_from(std::span<const uint8_t>(good).first(len), "ns");
    EXPECT_FALSE(read.has_value()) << len;
    // Below 24 bytes the error is truncated(len); longer cut-off files only have to fail somehow.
    if (len < 24) {
      EXPECT_EQ(read.error(), CatalogError::truncated(len));
    }
  }
}

TEST(NamespaceCatalogEncodeDeathTest, FullDigestFlagWithEntriesIsFatal) {
  // The threadsafe style re-runs the test binary in the child instead of forking the current
  // process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const NamespaceCatalog catalog("ns", CATALOG_FLAG_FULL_SHA256, {{filled(1), 1, 1}});
  // encode_body() aborts when the full-digest flag is set and there are entries to encode.
  EXPECT_DEATH(catalog.encode_body(), "CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");
}

TEST(NamespaceCatalogEncode, FullDigestFlagWithoutEntriesEncodesButIsNotReadable) {
  const NamespaceCatalog catalog("ns", CATALOG_FLAG_FULL_SHA256, {});
  const Bytes file = catalog.encode();
  ASSERT_EQ(file.size(), 24u);
  // The flag byte at offset 5 is written as given, but read_from rejects it as unknown, so this
  // file cannot be read back.
  EXPECT_EQ(file[5], CATALOG_FLAG_FULL_SHA256);
  const auto read = NamespaceCatalog::read_from(file, "ns");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), CatalogError::unknown_flags(1));
}

TEST(NamespaceCatalogWrite, WritesExactlyTheEncodedFile) {
  std::vector<CatalogEntry> entries;
  // Ids 0, 3, 6 and so on are already in order. Sizes grow by 977 each, so their ULEB128 lengths
  // vary, and the prefix byte wraps every 256 entries.
  for (uint32_t i = 0; i < 5000; ++i) entries.push_back({filled(static_cast<uint8_t>(i)), i * 977u, i * 3u});
  const NamespaceCatalog catalog("eor/portal", 0, entries);
  common_testing::TempDir tmp;
  // O_EXCL makes the open fail if the file already exists, so the bytes compared can only come
  // from write_to.
  const auto fd = common::open_file(tmp / "catalog.bin", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd.has_value()) << fd.error().to_string();
  const auto written = catalog.write_to(fd->get());
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(common_testing::read_bytes(tmp / "catalog.bin"), catalog.encode());
}

TEST(NamespaceCatalogWrite, PassesIoErrorsThrough) {
  const NamespaceCatalog catalog("ns", 0, {{filled(1), 1, 1}});
  // Every write to /dev/full fails with ENOSPC. This part is skipped where the device cannot be
  // opened.
  const int full = open("/dev/full", O_WRONLY);
  if (full >= 0) {
    const auto written = catalog.write_to(full);
    close(full);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), common::IoError::from_errno(ENOSPC));
  }
  // -1 is never a valid descriptor, so the write fails with EBADF, which comes back in the result
  // as an IoError.
  const auto bad = catalog.write_to(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), common::IoError::from_errno(EBADF));
}

}  // namespace
}  // namespace manifest
