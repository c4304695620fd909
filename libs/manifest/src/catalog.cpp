/*
 * Turns a namespace catalog into its binary file and back: a 16-byte header, the delta-coded entry
 * stream, then a CRC-32 of both and the trailing magic. The constructor sorts entries by file_id,
 * and encode_body relies on that order for its non-negative deltas. encode and write_to share
 * encode_body and differ only in whether the footer is appended to a buffer or written to a
 * descriptor. read_from checks size, magic, version, flags, trailing magic and CRC, in that order,
 * before it decodes any entry, and reports the first failure as a CatalogError.
 */
#include "manifest/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

#include "catalog_format.h"
#include "common/cursor.h"
#include "common/file.h"
#include "common/leb128.h"

// Entry stream grammar (see manifest/catalog.h for the whole file):
//
//   stream := entry*                      (count from the header)
//   entry  := uleb128(file_id - previous) prefix[16] uleb128(size)
//
// `previous` starts at 0 and becomes each entry's id, so ids ascend; a zero
// delta repeats an id. The decoder in read_from follows the same grammar.

namespace manifest {

namespace layout = catalog_format;

namespace {

// Used for caller errors that encode_body's return type cannot carry: the message and a newline go
// to stderr, then the process aborts.
[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputs("\n", stderr);
  std::abort();
}

// Little-endian: 0x01020304 appends the bytes 04 03 02 01.
void put_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// ---------------------------------------------------------------------------
// CatalogError

CatalogError CatalogError::unsupported_version(uint8_t found) {
  return CatalogError(Kind::UnsupportedVersion, found);
}
CatalogError CatalogError::unknown_flags(uint8_t bits) { return CatalogError(Kind::UnknownFlags, bits); }
CatalogError CatalogError::crc_mismatch(uint32_t expected, uint32_t got) {
  return CatalogError(Kind::CrcMismatch, expected, got);
}
CatalogError CatalogError::entry_count_overflow(uint64_t declared, uint64_t available) {
  return CatalogError(Kind::EntryCountOverflow, declared, available);
}
CatalogError CatalogError::truncated(uint64_t offset) { return CatalogError(Kind::Truncated, offset); }

std::string CatalogError::to_string() const {
  switch (kind_) {
    case Kind::BadMagic: return "bad magic \xE2\x80\x94 not a NamespaceCatalog binary";
    case Kind::BadTrailingMagic: return "bad trailing magic \xE2\x80\x94 file truncated or corrupted";
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported catalog version {} (this build expects v{})", found_version(),
                         CATALOG_FORMAT_VERSION);
    case Kind::UnknownFlags: return fmt::format("unknown flag bits 0x{:02x}", flag_bits());
    // crc_mismatch is built as (stored, computed), so "footer says" prints the stored value and
    // "hash to" prints the recomputed one.
    case Kind::CrcMismatch:
      return fmt::format("crc32 mismatch: header+entries hash to {:08x}, footer says {:08x}", got_crc(),
                         expected_crc());
    case Kind::EntryCountOverflow:
      return fmt::format("entry count overflow: declared {} but only {} bytes remain", declared(),
                         available());
    case Kind::Truncated: return fmt::format("truncated input at offset {}", offset());
  }
  // Fallback for a kind_ that matches none of the cases above.
  return "catalog error";
}

// A struct-like rendering of the kind and its fields, for logs and test output, instead of the
// prose of to_string.
std::string CatalogError::debug_string() const {
  switch (kind_) {
    case Kind::BadMagic: return "BadMagic";
    case Kind::BadTrailingMagic: return "BadTrailingMagic";
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", found_version());
    case Kind::UnknownFlags: return fmt::format("UnknownFlags({})", flag_bits());
    case Kind::CrcMismatch:
      return fmt::format("CrcMismatch {{ expected: {}, got: {} }}", expected_crc(), got_crc());
    case Kind::EntryCountOverflow:
      return fmt::format("EntryCountOverflow {{ declared: {}, available: {} }}", declared(), available());
    case Kind::Truncated: return fmt::format("Truncated({})", offset());
  }
  return "CatalogError";
}

// ---------------------------------------------------------------------------
// Checksum

uint32_t crc32_ieee(std::span<const uint8_t> bytes) {
  // crc32_z takes a size_t length, so no chunking is needed for large inputs.
  uLong crc = crc32_z(0L, Z_NULL, 0);
  // Empty input returns the initial value 0 without handing zlib the span's data pointer.
  if (!bytes.empty()) crc = crc32_z(crc, bytes.data(), bytes.size());
  return static_cast<uint32_t>(crc);
}

// ---------------------------------------------------------------------------
// NamespaceCatalog

NamespaceCatalog::NamespaceCatalog(std::string ns, uint8_t flags, std::vector<CatalogEntry> entries)
    : ns_(std::move(ns)), flags_(flags), entries_(std::move(entries)) {
  // A stable sort keeps entries with equal ids in the caller's order; the stream encodes each
  // repeat as a zero delta.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.file_id < b.file_id; });
}

std::vector<uint8_t> NamespaceCatalog::encode_body() const {
  // The flag is rejected only when there are entries to encode, so an empty catalog still writes
  // the flag bit in its header.
  if ((flags_ & CATALOG_FLAG_FULL_SHA256) != 0 && !entries_.empty()) {
    fatal("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");
  }
  if (entries_.size() > std::numeric_limits<uint32_t>::max()) {
    fatal("a namespace catalog holds at most 4294967295 entries");
  }
  std::vector<uint8_t> out;
  // Header plus 24 bytes per entry, which is enough for typical entries but not the 31-byte
  // maximum, so large sizes may still reallocate.
  out.reserve(layout::kHeaderSize + layout::kReservePerEntry * entries_.size());
  out.insert(out.end(), layout::kMagic.begin(), layout::kMagic.end());
  out.push_back(CATALOG_FORMAT_VERSION);
  out.push_back(flags_);
  out.push_back(0);  // reserved
  out.push_back(0);
  // The check above makes this narrowing keep the full count.
  put_u32_le(out, static_cast<uint32_t>(entries_.size()));
  put_u32_le(out, 0);  // reserved

  // Ids 5, 5, 9 are written as deltas 5, 0, 4.
  uint32_t previous = 0;
  for (const CatalogEntry& entry : entries_) {
    // The constructor's sort and read_from's ascending decode both leave entries_ in this order,
    // so this only fires if that order is broken.
    if (entry.file_id < previous) fatal("entries must be sorted ascending by file_id");
    common::write_uleb128(out, entry.file_id - previous);
    out.insert(out.end(), entry.sha256_prefix.begin(), entry.sha256_prefix.end());
    common::write_uleb128(out, entry.size);
    previous = entry.file_id;
  }
  return out;
}

std::vector<uint8_t> NamespaceCatalog::encode() const {
  std::vector<uint8_t> out = encode_body();
  // The CRC covers the header and the entry stream but not itself or the trailing magic, matching
  // what read_from recomputes.
  const uint32_t crc = crc32_ieee(out);
  put_u32_le(out, crc);
  out.insert(out.end(), layout::kTrailingMagic.begin(), layout::kTrailingMagic.end());
  return out;
}

// Body and footer go out in two writes; if the second fails, the body has already been written to
// fd.
std::expected<void, common::IoError> NamespaceCatalog::write_to(int fd) const {
  const std::vector<uint8_t> body = encode_body();
  std::vector<uint8_t> footer;
  footer.reserve(layout::kFooterSize);
  put_u32_le(footer, crc32_ieee(body));
  footer.insert(footer.end(), layout::kTrailingMagic.begin(), layout::kTrailingMagic.end());
  auto written = common::write_all(fd, body);
  if (!written) return written;
  return common::write_all(fd, footer);
}

std::expected<NamespaceCatalog, CatalogError> NamespaceCatalog::read_from(std::span<const uint8_t> bytes,
                                                                          std::string ns) {
  const size_t length = bytes.size();
  // Fewer than 24 bytes cannot hold a header and footer; this check keeps every fixed offset and
  // the footer subspan below in range.
  if (length < layout::kMinFileSize) return std::unexpected(CatalogError::truncated(length));
  if (!std::equal(layout::kMagic.begin(), layout::kMagic.end(), bytes.begin())) {
    return std::unexpected(CatalogError::bad_magic());
  }
  const uint8_t version = bytes[layout::kVersionOffset];
  if (version != CATALOG_FORMAT_VERSION) return std::unexpected(CatalogError::unsupported_version(version));
  const uint8_t flags = bytes[layout::kFlagsOffset];
  // Any bit besides the full-hash flag is reported as it stands; the full-hash bit alone is then
  // rejected on its own, since this codec has no decoder for it.
  const uint8_t unknown = static_cast<uint8_t>(flags & ~CATALOG_FLAG_FULL_SHA256);
  if (unknown != 0) return std::unexpected(CatalogError::unknown_flags(unknown));
  if ((flags & CATALOG_FLAG_FULL_SHA256) != 0) {
    return std::unexpected(CatalogError::unknown_flags(CATALOG_FLAG_FULL_SHA256));
  }
  // The trailing magic is checked before the CRC, so a cut-off file reports bad trailing magic
  // rather than a checksum mismatch.
  const auto trailer = bytes.subspan(length - layout::kTrailingMagic.size());
  if (!std::equal(layout::kTrailingMagic.begin(), layout::kTrailingMagic.end(), trailer.begin())) {
    return std::unexpected(CatalogError::bad_trailing_magic());
  }
  // The CRC sits in the first 4 of the last 8 bytes; everything before it is hashed.
  const size_t body_length = length - layout::kFooterSize;
  const uint32_t stored = common::load_u32_le(bytes.data() + body_length);
  const uint32_t computed = crc32_ieee(bytes.first(body_length));
  if (stored != computed) return std::unexpected(CatalogError::crc_mismatch(stored, computed));

  // Bytes between the header and the footer; the minimum length check keeps this length
  // non-negative.
  const auto stream = bytes.subspan(layout::kHeaderSize, body_length - layout::kHeaderSize);
  const uint32_t count = common::load_u32_le(bytes.data() + layout::kCountOffset);
  const auto overflow = [&] { return std::unexpected(CatalogError::entry_count_overflow(count, stream.size())); };
  const auto truncated_at = [](size_t stream_pos) {
    return std::unexpected(CatalogError::truncated(layout::kHeaderSize + stream_pos));
  };

  std::vector<CatalogEntry> entries;
  // The count is not trusted: reserve no more than the stream can hold.
  entries.reserve(std::min<size_t>(count, stream.size() / layout::kMinEntrySize));
  uint32_t previous = 0;
  size_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const auto delta = common::read_uleb128(stream, pos);
    if (!delta) return truncated_at(pos);
    // The delta is cut to its low 32 bits and added in 64 bits, so running past the u32 range is
    // caught: 0xFFFFFFF0 plus 0x20 gives an entry count overflow.
    const uint64_t id = static_cast<uint64_t>(previous) + (*delta & 0xFFFFFFFFu);
    if (id > std::numeric_limits<uint32_t>::max()) return overflow();
    // The fixed 16-byte prefix must fit in what is left of the stream.
    if (stream.size() - pos < layout::kPrefixSize) return truncated_at(pos);
    CatalogEntry entry;
    std::memcpy(entry.sha256_prefix.data(), stream.data() + pos, layout::kPrefixSize);
    pos += layout::kPrefixSize;
    const auto size = common::read_uleb128(stream, pos);
    if (!size) return truncated_at(pos);
    entry.size = *size;
    entry.file_id = static_cast<uint32_t>(id);
    entries.push_back(entry);
    previous = entry.file_id;
  }
  // Leftover bytes after the declared count are reported as an entry count overflow, not ignored.
  if (pos != stream.size()) return overflow();

  // Decoded ids ascend by construction, so the constructor's sort is skipped.
  NamespaceCatalog catalog(std::move(ns), 0, {});
  catalog.entries_ = std::move(entries);
  return catalog;
}

}  // namespace manifest
