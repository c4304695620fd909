// DAT header, entry codec, block chains and the directory walk. The file
// picture is in dat/database.h.
#include "dat/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "common/try.h"
#include "dat/lrs.h"

namespace dat {
namespace {

constexpr std::string_view kLocation = "libs/dat/src/db";

static_assert(kDatNodeEntriesOffset + kDatNodeMaxEntries * DatFileEntry::kSize == kDatNodeSize,
              "61 entries fill a directory node exactly");

// What one directory entry costs in memory once loaded (map node and entry).
constexpr uint64_t kEntryMemory = 64;

// A chain's blocks are read through a window of the file instead of one read
// per block: a writer lays a chain's blocks out one after another, so one read
// usually serves a whole record.
constexpr uint64_t kMaxReadAhead = 256 * 1024;

// Positional reads of one chain, served from a window of the file. A fill
// reads ahead as far as the caller says the rest of the chain would reach if
// its blocks were contiguous (at most kMaxReadAhead). After a jump out of the
// window the next fill is one block, and the read-ahead doubles again only
// while the chain keeps running on past the end of the window, so a chain
// scattered over the file reads each block about once: the bytes read stay
// within a small multiple of the chain's own.
class ChainWindow {
 public:
  ChainWindow(const ByteSource& source, uint64_t length, uint64_t block_size)
      : source_(source), length_(length), block_size_(block_size) {}

  // Fills `out` from `offset`; `ahead` is how many bytes from `offset` the
  // chain would still span if contiguous.
  std::expected<void, common::IoError> read(std::span<uint8_t> out, uint64_t offset, uint64_t ahead) {
    if (offset >= start_ && offset - start_ <= filled_ && out.size() <= filled_ - (offset - start_)) {
      std::copy_n(window_.get() + (offset - start_), out.size(), out.begin());
      return {};
    }
    // Reads the file cannot hold fail as a direct read would.
    if (offset >= length_ || out.size() > length_ - offset) return source_.read_exact_at(out, offset);

    if (filled_ == 0) {
      read_ahead_ = ahead;  // the first fill trusts the chain to be contiguous
    } else if (offset == start_ + filled_) {
      read_ahead_ = std::min(read_ahead_ * 2, ahead);  // ran on past the window
    } else {
      read_ahead_ = block_size_;  // jumped
    }
    const uint64_t want = std::max<uint64_t>(out.size(), std::min(read_ahead_, kMaxReadAhead));
    const size_t fill = static_cast<size_t>(std::min<uint64_t>(want, length_ - offset));
    if (fill > capacity_) {
      window_ = std::make_unique_for_overwrite<uint8_t[]>(fill);
      capacity_ = fill;
    }
    if (auto r = source_.read_exact_at(std::span<uint8_t>(window_.get(), fill), offset); !r) {
      filled_ = 0;
      return std::unexpected(r.error());
    }
    start_ = offset;
    filled_ = fill;
    std::copy_n(window_.get(), out.size(), out.begin());
    return {};
  }

 private:
  const ByteSource& source_;
  uint64_t length_;
  uint64_t block_size_;
  std::unique_ptr<uint8_t[]> window_;
  size_t capacity_ = 0;
  uint64_t start_ = 0;
  size_t filled_ = 0;
  uint64_t read_ahead_ = 0;
};

}  // namespace

common::ReadResult<DatHeader> DatHeader::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "DatHeader", kLocation);
  DatHeader h;
  h.magic = READ_FIELD(scope, "magic", cursor.read_u32());
  h.block_size = READ_FIELD(scope, "block_size", cursor.read_u32());
  h.file_size = READ_FIELD(scope, "file_size", cursor.read_u32());
  h.dataset = READ_FIELD(scope, "dataset", cursor.read_u32());
  h.subset = READ_FIELD(scope, "subset", cursor.read_u32());
  h.free_head = READ_FIELD(scope, "free_head", cursor.read_u32());
  h.free_tail = READ_FIELD(scope, "free_tail", cursor.read_u32());
  h.free_count = READ_FIELD(scope, "free_count", cursor.read_u32());
  h.root_offset = READ_FIELD(scope, "root_offset", cursor.read_u32());
  h.new_lru = READ_FIELD(scope, "new_lru", cursor.read_u32());
  h.old_lru = READ_FIELD(scope, "old_lru", cursor.read_u32());
  h.use_lru = READ_FIELD(scope, "use_lru", cursor.read_u32());
  h.master_map_id = READ_FIELD(scope, "master_map_id", cursor.read_u32());
  h.engine_version = READ_FIELD(scope, "engine_version", cursor.read_u32());
  h.game_version = READ_FIELD(scope, "game_version", cursor.read_u32());
  h.version_string =
      READ_FIELD(scope, "version_string", cursor.read_array<std::tuple_size_v<decltype(h.version_string)>>());
  h.version_minor = READ_FIELD(scope, "version_minor", cursor.read_u32());
  return h;
}

void DatHeader::write(common::ByteWriter& out) const {
  [[maybe_unused]] const size_t start = out.size();
  for (uint32_t v : {magic, block_size, file_size, dataset, subset, free_head, free_tail, free_count,
                     root_offset, new_lru, old_lru, use_lru, master_map_id, engine_version,
                     game_version}) {
    out.put_u32(v);
  }
  out.put_bytes(version_string);
  out.put_u32(version_minor);
  assert(out.size() - start == kSize);
}

common::ReadResult<DatFileEntry> DatFileEntry::read(common::ByteCursor& cursor) {
  common::RecordScope scope(cursor, "DatFileEntry", kLocation);
  DatFileEntry e;
  e.bit_flags = READ_FIELD(scope, "bit_flags", cursor.read_u32());
  e.id = READ_FIELD(scope, "id", cursor.read_u32());
  e.offset = READ_FIELD(scope, "offset", cursor.read_u32());
  e.size = READ_FIELD(scope, "size", cursor.read_u32());
  e.timestamp = READ_FIELD(scope, "timestamp", cursor.read_u32());
  e.version = READ_FIELD(scope, "version", cursor.read_u32());
  return e;
}

void DatFileEntry::write(common::ByteWriter& out) const {
  for (uint32_t v : {bit_flags, id, offset, size, timestamp, version}) out.put_u32(v);
}

// The one walk over the directory at open: depth first, a node's entries
// before its subtrees, bounded by a visited set and a depth limit.
class DatDatabase::DirectoryWalk {
 public:
  DirectoryWalk(DatDatabase& db, common::MemoryBudget* budget) : db_(db), budget_(budget) {}

  DatResult<void> read_node(uint32_t offset, size_t depth) {
    if (offset == 0) return {};
    // A node met again was read and decoded without error the first time, so
    // refusing it here cannot hide a read error; walking it again would loop.
    if (!visited_.insert(offset).second) {
      return std::unexpected(DatError::corruption(
          fmt::format("DAT directory node at offset 0x{:08X} is reached twice", offset)));
    }

    // The node is read and its entries decoded before any bound below is
    // checked: a node the file cannot deliver fails with the read's own error,
    // and one claiming too many entries with the codec's.
    const std::vector<uint8_t> node = TRY(db_.read_file_data(offset, static_cast<uint32_t>(kDatNodeSize)));
    common::ByteCursor cursor(node);
    std::array<uint32_t, kDatNodeBranches> branches{};
    for (auto& branch : branches) branch = TRY(cursor.read_u32());
    const uint32_t count = TRY(cursor.read_u32());
    // The count is untrusted: entries are decoded one by one until the node's
    // bytes run out, so nothing is sized by it. Those bytes hold at most
    // kDatNodeMaxEntries entries: a 62nd fails to decode before it would
    // overrun the array.
    std::array<DatFileEntry, kDatNodeMaxEntries> entries{};
    size_t decoded = 0;
    while (decoded < count) {
      const DatFileEntry entry = TRY(DatFileEntry::read(cursor));
      entries[decoded++] = entry;
    }

    if (depth > kDatMaxDirectoryDepth) {
      return std::unexpected(DatError::corruption(fmt::format(
          "DAT directory deeper than {} levels at node offset 0x{:08X}", kDatMaxDirectoryDepth, offset)));
    }
    // Nodes of a sound file occupy disjoint blocks, so a file holds at most
    // length / node-size of them; more means nodes overlap.
    if (visited_.size() * kDatNodeSize > db_.length_) {
      return std::unexpected(DatError::corruption(fmt::format(
          "DAT directory has more than the {} nodes a file of {} bytes can hold (node at offset 0x{:08X})",
          db_.length_ / kDatNodeSize, db_.length_, offset)));
    }
    const uint64_t held = decoded * kEntryMemory;
    common::BudgetCharge charge(budget_, held);
    if (!charge) {
      return std::unexpected(DatError::over_budget(
          fmt::format("DAT directory node at offset 0x{:08X} {}", offset, budget_->refusal(held))));
    }
    charge.keep();
    for (size_t i = 0; i < decoded; ++i) db_.files_.insert_or_assign(entries[i].id, entries[i]);

    if (branches[0] == 0) return {};
    const size_t last = std::min<size_t>(count, kDatNodeBranches - 1);
    for (size_t i = 0; i <= last; ++i) {
      if (branches[i] != 0) TRY_VOID(read_node(branches[i], depth + 1));
    }
    return {};
  }

 private:
  DatDatabase& db_;
  common::MemoryBudget* budget_;
  std::unordered_set<uint32_t> visited_;
};

DatResult<DatDatabase> DatDatabase::open(const std::filesystem::path& path, common::MemoryBudget* budget) {
  auto file = FileSource::open(path.string());
  if (!file) return std::unexpected(DatError::path_error(path.string(), file.error()));
  return from_source(std::move(*file), budget);
}

DatResult<DatDatabase> DatDatabase::from_source(std::unique_ptr<ByteSource> source,
                                                common::MemoryBudget* budget) {
  if (!source) return std::unexpected(DatError::other("DAT database opened without a source"));
  const uint64_t length = TRY(source->size());

  // The header is decoded from what the file holds of its 80 bytes, so that a
  // short file names the first field it lacks.
  const uint64_t available =
      length > DatHeader::kOffset ? std::min<uint64_t>(DatHeader::kSize, length - DatHeader::kOffset) : 0;
  std::vector<uint8_t> raw(static_cast<size_t>(available));
  if (auto r = source->read_exact_at(raw, DatHeader::kOffset); !r) {
    // The header is decoded from the file: a failing read is the record
    // codec's failure, at the first field it would have read.
    common::ReadError error = common::ReadError::io(r.error());
    error.add_field_context("magic", "DatHeader", kLocation);
    return std::unexpected(DatError(std::move(error)));
  }
  common::ByteCursor cursor(raw);
  const DatHeader header = TRY(DatHeader::read(cursor));

  DatDatabase db(std::move(source), length, header);
  db.budget_ = budget;
  DirectoryWalk walk(db, budget);
  TRY_VOID(walk.read_node(header.root_offset, 1));
  db.watch_shared_chains();
  return db;
}

// The ledger of records read so far, kept only for a directory whose entries
// claim more bytes than the file holds (see watch_shared_chains).
struct DatDatabase::ReadLedger {
  std::mutex mutex;
  std::vector<uint32_t> ids;  // every id of the directory, ascending
  std::vector<bool> charged;  // by position in `ids`: its bytes are counted
  uint64_t bytes = 0;         // bytes the counted reads delivered
};

DatDatabase::DatDatabase(DatDatabase&&) noexcept = default;
DatDatabase& DatDatabase::operator=(DatDatabase&&) noexcept = default;
DatDatabase::~DatDatabase() = default;

DatDatabase::DatDatabase(std::unique_ptr<ByteSource> source, uint64_t length, DatHeader header)
    : source_(std::move(source)), length_(length), header_(header) {}

void DatDatabase::watch_shared_chains() {
  // The chains of a sound file are disjoint, so their bytes add up to at most
  // the file's length, and reading every record once costs time linear in it.
  // Entries that share or overlap chains can claim far more (thousands of
  // entries naming one long chain). Whether they do is only known by reading
  // them, and a claim beyond the file is also what a truncated file shows,
  // whose records must fail with their own read errors: so such a directory
  // is opened, and get_file counts what reads deliver instead.
  uint64_t claimed = 0;
  for (const auto& [id, entry] : files_) {
    if (entry.size <= length_) claimed += entry.size;  // larger ones fail before reading
  }
  if (claimed <= length_) return;
  auto ledger = std::make_unique<ReadLedger>();
  ledger->ids.reserve(files_.size());
  for (const auto& [id, entry] : files_) ledger->ids.push_back(id);
  std::sort(ledger->ids.begin(), ledger->ids.end());
  ledger->charged.assign(ledger->ids.size(), false);
  ledger_ = std::move(ledger);
}

DatResult<std::vector<uint8_t>> DatDatabase::read_file_data(uint32_t offset, uint32_t count) const {
  uint64_t delivered = 0;
  return read_chain(offset, count, delivered);
}

DatResult<std::vector<uint8_t>> DatDatabase::read_chain(uint32_t offset, uint32_t count, uint64_t& delivered) const {
  delivered = 0;
  if (count == 0) return std::vector<uint8_t>{};
  // No chain of a well-formed file carries more bytes than the file holds;
  // refusing here keeps a damaged size from allocating up to 4 GiB.
  if (count > length_) return std::unexpected(DatError(common::IoError::unexpected_eof()));

  std::vector<uint8_t> out(count);
  // A block size of 4 or less leaves no payload: a chain that needs a second
  // block could never end. Chains whose first block is their last read their
  // bytes contiguously and never use it.
  const uint64_t payload = header_.block_size > kDatBlockLinkSize ? header_.block_size - kDatBlockLinkSize : 0;
  ChainWindow window(*source_, length_, header_.block_size);
  uint64_t block = offset;
  size_t written = 0;
  uint64_t remaining = count;
  while (true) {
    // What the rest of the chain spans from here if its blocks are contiguous.
    const uint64_t ahead = payload == 0 ? kDatBlockLinkSize + remaining
                                        : (remaining + payload - 1) / payload * header_.block_size;
    std::array<uint8_t, 4> link_bytes{};
    TRY_VOID(window.read(link_bytes, block, ahead));
    const uint32_t link = common::load_u32_le(link_bytes.data());
    if (link != 0 && payload == 0) {
      return std::unexpected(DatError::corruption(
          fmt::format("DAT block size {} leaves no room for payload (must exceed {}); the chain at 0x{:08X} links "
                      "on at 0x{:08X}",
                      header_.block_size, kDatBlockLinkSize, offset, block)));
    }
    const uint64_t take = link == 0 ? remaining : std::min(remaining, payload);
    TRY_VOID(window.read(std::span<uint8_t>(out).subspan(written, static_cast<size_t>(take)), block + kDatBlockLinkSize,
                         ahead - kDatBlockLinkSize));
    remaining -= take;
    written += static_cast<size_t>(take);
    delivered = written;
    if (remaining == 0) break;
    block = link;
  }
  return out;
}

DatResult<std::vector<uint8_t>> DatDatabase::read_record(const DatFileEntry& entry) const {
  if (!ledger_) return read_file_data(entry.offset, entry.size);
  ReadLedger& ledger = *ledger_;
  const size_t slot = static_cast<size_t>(
      std::lower_bound(ledger.ids.begin(), ledger.ids.end(), entry.id) - ledger.ids.begin());
  {
    std::lock_guard lock(ledger.mutex);
    // Reads of distinct records that together deliver more bytes than the
    // file holds prove that chains are shared; from then on no further record
    // is read. Records read before may be read again.
    if (!ledger.charged[slot] && ledger.bytes > length_) {
      return std::unexpected(DatError::corruption(fmt::format(
          "DAT records read so far hold {} bytes, more than the file's {} bytes: directory entries share or "
          "overlap block chains (record 0x{:08X} not read)",
          ledger.bytes, length_, entry.id)));
    }
  }
  uint64_t delivered = 0;
  auto stored = read_chain(entry.offset, entry.size, delivered);
  std::lock_guard lock(ledger.mutex);
  if (!ledger.charged[slot]) {
    ledger.charged[slot] = true;
    ledger.bytes += delivered;
  }
  return stored;
}

DatResult<std::vector<uint8_t>> DatDatabase::get_file(uint32_t id) const {
  const auto it = files_.find(id);
  if (it == files_.end()) return std::unexpected(DatError::not_found(id));
  const auto refused = [&](uint64_t needed) {
    return std::unexpected(DatError::over_budget(fmt::format("record 0x{:08X} {}", id, budget_->refusal(needed))));
  };
  // A size the file cannot hold fails in read_chain before allocating.
  const uint64_t stored_size = it->second.size <= length_ ? it->second.size : 0;
  common::BudgetCharge stored_charge(budget_, stored_size);
  if (!stored_charge) return refused(stored_size);
  std::vector<uint8_t> stored = TRY(read_record(it->second));
  if (!it->second.compressed()) {
    stored_charge.keep();
    return stored;
  }
  const uint64_t output = lrs_output_bound(stored);
  common::BudgetCharge output_charge(budget_, output);
  if (!output_charge) return refused(output);
  output_charge.keep();
  return decompress_lrs(stored);
}

}  // namespace dat
