#include "dist/shard/bundle.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/parallel.h"
#include "common/try.h"
#include "dat/archive.h"
#include "dat/database.h"
#include "shard/input_checks.h"

namespace dist {

namespace fs = std::filesystem;

namespace {

// The bundle's read errors print ids as "0x" + lowercase hex without zero fill.
std::string read_error_text(std::string_view ns, uint32_t id, const dat::DatError& error) {
  return fmt::format("read {}/0x{:x}: {}", ns, id, error.to_string());
}

// Reads `count` records by calling pass(jobs), which runs one task per record
// on `jobs` threads, each keeping its record's budget charge. Under a budget
// the outcome must be the one of a plain loop, where record k is refused when
// the records before it plus k's own buffers pass the limit; threads charge in
// another order. So a parallel pass is kept only when it succeeded with room
// for the largest buffer a record holds beyond what it keeps (`slack`), which
// a plain loop would also have had at every record; otherwise its records are
// dropped (clear()), its charges given back, and the records read again one by
// one, which gives exactly the loop's first failure.
template <typename Pass, typename Clear>
std::expected<void, ToolError> read_within_budget(unsigned jobs, common::MemoryBudget* budget, uint64_t slack,
                                                  Pass&& pass, Clear&& clear) {
  if (jobs <= 1 || budget == nullptr) return pass(jobs);
  const uint64_t before = budget->in_use();
  auto result = pass(jobs);
  if (result && budget->limit() - budget->in_use() >= slack) return result;
  clear();
  budget->release(budget->in_use() - before);
  return pass(1);
}

// Reads a packed archive into a bundle: index order, flag-bit-2 entries left
// out, bodies fetched by key (the index is read once and searched in memory).
// Entries are read and decompressed on `jobs` threads, each into its own
// slot, and moved into the bundle in index order afterwards; a failure is the
// one of the earliest entry in index order.
std::expected<InputBundle, ToolError> read_archive_bundle(const fs::path& path, const ProgressFn& progress,
                                                          unsigned jobs, common::MemoryBudget* budget) {
  TRY_VOID(require_regular_input("--input", path));
  auto reader = dat::QraReader::open(path);
  if (!reader) return std::unexpected(ToolError::dat_open(path, reader.error().to_string()));
  reader->set_memory_budget(budget);

  auto index = reader->read_index();
  if (!index) return std::unexpected(ToolError::validation("QRA entry read: " + index.error().to_string()));

  struct Slot {
    std::string label;
    std::vector<uint8_t> body;
    bool kept = false;
  };
  std::vector<Slot> slots(index->size());
  // A compressed entry holds its stored bytes beside its body while it is read.
  uint64_t slack = 0;
  for (const dat::QraEntry& entry : *index) {
    if ((entry.flags & dat::QraEntry::kFlagCompressed) != 0) slack = std::max<uint64_t>(slack, entry.comp_size);
  }
  const auto pass = [&](unsigned threads) {
    SharedProgress shared(progress, kPhaseIngest, index->size());
    return common::for_each_index<ToolError>(threads, index->size(), [&](size_t i) -> std::expected<void, ToolError> {
      const dat::QraEntry& entry = (*index)[i];
      if ((entry.flags & 0x04) != 0) {
        shared.add(1, 0);
        return {};
      }
      auto ns = entry.namespace_id();
      if (!ns) {
        return std::unexpected(ToolError::validation("QRA entry namespace decode: " + ns.error().to_string()));
      }
      const std::string_view label = ns->as_str();
      auto body = reader->get_file_in_namespace_indexed(*index, label, entry.file_id);
      if (!body) return std::unexpected(ToolError::validation(read_error_text(label, entry.file_id, body.error())));
      shared.add(1, body->size());
      slots[i] = Slot{std::string(label), std::move(*body), true};
      return {};
    });
  };
  TRY_VOID(read_within_budget(jobs, budget, slack, pass, [&] { std::vector<Slot>(slots.size()).swap(slots); }));

  InputBundle bundle;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].kept) continue;
    // The index is sorted the way the map is, so the end hint is exact.
    bundle.records.insert_or_assign(bundle.records.end(), RecordKey(std::move(slots[i].label), (*index)[i].file_id),
                                    std::move(slots[i].body));
  }
  return bundle;
}

std::expected<uint32_t, ToolError> ingest_dat_file(std::string_view option, const fs::path& path,
                                                   std::string_view ns, RecordMap& records,
                                                   const DatShardOptions& options, unsigned jobs) {
  TRY_VOID(require_regular_input(option, path));
  // The database charges its directory and every body it reads to the budget.
  auto database = dat::DatDatabase::open(path, options.memory_budget);
  if (!database) return std::unexpected(ToolError::dat_open(path, database.error().to_string()));
  TRY_VOID(ingest_dat_into(*database, ns, records, options.progress, jobs, options.memory_budget));
  return database->header().master_map_id;
}

}  // namespace

dat::DatResult<std::vector<uint8_t>> BundleSource::get_file_by_key(const dat::ResourceKey& key) const {
  const auto it = records_->find(std::pair<std::string_view, uint32_t>(key.label, key.file_id));
  if (it == records_->end()) {
    return std::unexpected(dat::DatError::other(fmt::format("BundleSource: missing {}:0x{:08X}", key.label, key.file_id)));
  }
  return it->second;
}

std::expected<InputBundle, ToolError> read_input_bundle(const DatShardOptions& options) {
  if (options.input) {
    return read_archive_bundle(*options.input, options.progress, resolve_jobs(options.jobs), options.memory_budget);
  }
  if (!options.eor_portal) return std::unexpected(ToolError::validation("--eor-portal or --input required"));
  return read_from_canonical_dats(options);
}

std::expected<InputBundle, ToolError> read_from_canonical_dats(const DatShardOptions& options) {
  if (!options.eor_portal) return std::unexpected(ToolError::validation("--eor-portal or --input required"));
  const unsigned jobs = resolve_jobs(options.jobs);
  InputBundle bundle;
  bundle.portal_dat_iteration =
      TRY(ingest_dat_file("--eor-portal", *options.eor_portal, kPortalNamespace, bundle.records, options, jobs));
  if (options.eor_cell) {
    bundle.cell_dat_iteration =
        TRY(ingest_dat_file("--eor-cell", *options.eor_cell, kCellNamespace, bundle.records, options, jobs));
  }
  if (options.eor_local) {
    bundle.local_dat_iteration =
        TRY(ingest_dat_file("--eor-local", *options.eor_local, kLocalNamespace, bundle.records, options, jobs));
  }
  return bundle;
}

std::expected<void, ToolError> ingest_dat_into(const dat::DatDatabase& database, std::string_view ns,
                                               RecordMap& records, const ProgressFn& progress, unsigned jobs,
                                               common::MemoryBudget* budget) {
  std::vector<uint32_t> ids;
  ids.reserve(database.files().size());
  for (const auto& [id, entry] : database.files()) ids.push_back(id);
  // Ascending ids: deterministic first failure, and map insertion at the end.
  std::sort(ids.begin(), ids.end());

  // Read (block chains gathered, LRS-decompressed) on `jobs` threads, each
  // record into its own slot; inserted in id order afterwards.
  std::vector<std::vector<uint8_t>> bodies(ids.size());
  // A compressed record holds its stored bytes beside its body while it is read.
  uint64_t slack = 0;
  for (const auto& [id, entry] : database.files()) {
    if (entry.compressed()) slack = std::max<uint64_t>(slack, entry.size);
  }
  const auto pass = [&](unsigned threads) {
    SharedProgress shared(progress, kPhaseIngest, ids.size());
    return common::for_each_index<ToolError>(threads, ids.size(), [&](size_t i) -> std::expected<void, ToolError> {
      auto body = database.get_file(ids[i]);
      if (!body) return std::unexpected(ToolError::validation(read_error_text(ns, ids[i], body.error())));
      shared.add(1, body->size());
      bodies[i] = std::move(*body);
      return {};
    });
  };
  TRY_VOID(read_within_budget(jobs, budget, slack, pass,
                              [&] { std::vector<std::vector<uint8_t>>(bodies.size()).swap(bodies); }));

  const std::string label(ns);
  // Keys of this namespace sort together; start the hint at the first key
  // after the namespace's last possible key.
  auto hint = records.upper_bound(std::pair<std::string_view, uint32_t>(ns, UINT32_MAX));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = records.insert_or_assign(hint, RecordKey(label, ids[i]), std::move(bodies[i]));
    hint = std::next(it);
  }
  return {};
}

std::vector<std::string> bundle_labels(const RecordMap& records) {
  std::vector<std::string> labels;
  auto it = records.begin();
  while (it != records.end()) {
    labels.push_back(it->first.first);
    // Jump past every id of this label.
    it = records.upper_bound(std::pair<std::string_view, uint32_t>(labels.back(), UINT32_MAX));
  }
  return labels;
}

manifest::SourceMeta source_meta(const InputBundle& bundle) {
  return manifest::SourceMeta{.portal_dat_iteration = bundle.portal_dat_iteration,
                              .cell_dat_iteration = bundle.cell_dat_iteration,
                              .local_dat_iteration = bundle.local_dat_iteration};
}

}  // namespace dist
