/*
 * Explains a boot pack's keep set. A Recorder observes compute_boot_keep_set and records, for each
 * kept key, the root or walk edge that first added it, the roles it was met again under and how
 * often it was placed. It also records keys the walk could not fetch, decode or follow deeper.
 * explain_boot_pack then fills in sizes from the store, tallies records by reason and by type,
 * weighs each placed model's closure and sorts the records by key. boot_pack_disagreement checks
 * that a built pack holds exactly the explained present records.
 */
#include "dist/inspect/explain.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "dat/archive.h"

namespace dist {

namespace {

using dat::ResourceKey;
using dat::WalkRole;


// Orders by label text, then by file_id; used wherever output must be stable.
bool key_less(const ResourceKey& a, const ResourceKey& b) {
  const int c = std::string_view(a.label).compare(b.label);
  return c < 0 || (c == 0 && a.file_id < b.file_id);
}

// Collects, in one run of the keep-set computation, every kept key's first
// reach and what the walk could not use.
class Recorder final : public BootKeepObserver {
 public:
  explicit Recorder(const RecordStore& store) : store_(store) {}

  void root(const ResourceKey& key, BootRoot kind, uint32_t landblock, bool added) override {
    // A root already kept is ignored, so a key keeps the reason of its first addition.
    if (!added) return;
    KeptRecord record;
    record.key = key;
    record.landblock = landblock;
    switch (kind) {
      case BootRoot::Essential: record.reason = ReasonClass::Essential; break;
      case BootRoot::Terrain: record.reason = ReasonClass::Terrain; break;
      case BootRoot::LandblockInfo: record.reason = ReasonClass::LandblockInfo; break;
    }
    insert(std::move(record));
  }

  void landblock_info_undecodable(const ResourceKey& key, const std::string& error) override {
    result.undecodable_landblock_infos.push_back({key, error});
  }

  void reached(const ResourceKey& key, const dat::WalkEdge& edge, bool added) override {
    // Placements are counted on every meeting through a placed-object or building edge, added or
    // not, so a model placed five times counts five.
    if (edge.role == WalkRole::PlacedObject || edge.role == WalkRole::Building) ++placements_[key];
    if (added) {
      KeptRecord record;
      record.key = key;
      record.reason = ReasonClass::Walk;
      record.edge = edge;
      insert(std::move(record));
      return;
    }
    const auto it = index_.find(key);
    if (it == index_.end()) return;  // cannot happen: a met key is kept
    KeptRecord& record = records_[it->second];
    // A repeat of the role that first reached the key adds nothing; any other role is listed once
    // in met_again_as.
    if (record.reason == ReasonClass::Walk && record.edge.role == edge.role) return;
    if (std::find(record.met_again_as.begin(), record.met_again_as.end(), edge.role) == record.met_again_as.end()) {
      record.met_again_as.push_back(edge.role);
    }
  }

  void depth_limited(const ResourceKey& key, const dat::WalkEdge& edge) override {
    result.depth_limited.push_back({key, edge});
  }

  void fetch_failed(const ResourceKey& key, const dat::DatError& error) override {
    // A key the store lacks is reported as missing; only a held key whose
    // read failed is worth its own line.
    if (store_.size_of(key)) result.unreadable_records.push_back({key, error.to_string()});
  }

  void undecodable(const ResourceKey& key, const std::string& error) override {
    result.undecodable_records.push_back({key, error});
  }

  // This leaves the Recorder's records moved-from, so it is called once, after the keep-set
  // computation.
  std::vector<KeptRecord> take_records() { return std::move(records_); }
  const std::unordered_map<ResourceKey, uint64_t, dat::ResourceKeyHash>& placements() const { return placements_; }

  BootExplanation result;

 private:
  // index_ maps each key to its position in records_, which insert only appends to, so positions
  // stay valid.
  void insert(KeptRecord record) {
    index_.emplace(record.key, records_.size());
    records_.push_back(std::move(record));
  }

  const RecordStore& store_;
  std::vector<KeptRecord> records_;
  std::unordered_map<ResourceKey, size_t, dat::ResourceKeyHash> index_;
  std::unordered_map<ResourceKey, uint64_t, dat::ResourceKeyHash> placements_;
};

// Finds the tally by name with a linear search and appends a zero tally on first use; bytes count
// only records present in the store.
void tally(std::vector<Tally>& tallies, const std::string& name, const KeptRecord& record) {
  auto it = std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return t.name == name; });
  if (it == tallies.end()) {
    tallies.push_back(Tally{name, 0, 0, 0});
    it = std::prev(tallies.end());
  }
  ++it->records;
  if (record.present()) {
    ++it->present;
    it->bytes += *record.size;
  }
}

// The records and bytes each placed model pulls in, alone and in total: the
// model walk run once more from each model on its own keep set.
std::vector<PlacedModel> weigh_placed_models(const RecordStore& store, const std::vector<KeptRecord>& records,
                                             const std::unordered_map<ResourceKey, uint64_t, dat::ResourceKeyHash>& placements) {
  // Sizes come from record.size, so explain_boot_pack fills those in before calling here; absent
  // records weigh zero bytes.
  std::unordered_map<ResourceKey, uint64_t, dat::ResourceKeyHash> sizes;
  std::unordered_map<ResourceKey, uint64_t, dat::ResourceKeyHash> reach_count;
  for (const KeptRecord& record : records) {
    if (record.size) sizes.emplace(record.key, *record.size);
    // Roots start at one, so a root that a model reaches never counts as exclusive to that model.
    if (record.reason != ReasonClass::Walk) reach_count[record.key] = 1;  // a root of its own
  }
  std::vector<std::pair<PlacedModel, dat::KeepSet>> models;
  for (const auto& [key, count] : placements) {
    PlacedModel model;
    model.key = key;
    model.placements = count;
    dat::KeepSet closure;
    // Each model gets a fresh keep set, so its closure is what it pulls in alone, independent of
    // the boot walk's order.
    dat::walk_model(store, key.file_id, closure, 0);
    for (const ResourceKey& reached : closure) ++reach_count[reached];
    models.emplace_back(std::move(model), std::move(closure));
  }
  std::vector<PlacedModel> out;
  out.reserve(models.size());
  for (auto& [model, closure] : models) {
    for (const ResourceKey& reached : closure) {
      const auto size = sizes.find(reached);
      const uint64_t bytes = size == sizes.end() ? 0 : size->second;
      ++model.total_records;
      model.total_bytes += bytes;
      // A key reached by exactly one model's closure and by no root is exclusive. With model A
      // reaching {x, y} and model B reaching {y}, x counts toward A's exclusive share and y toward
      // neither.
      if (reach_count[reached] == 1) {
        ++model.exclusive_records;
        model.exclusive_bytes += bytes;
      }
    }
    out.push_back(std::move(model));
  }
  // Largest exclusive bytes first, then largest total bytes, then key order for ties.
  std::sort(out.begin(), out.end(), [](const PlacedModel& a, const PlacedModel& b) {
    if (a.exclusive_bytes != b.exclusive_bytes) return a.exclusive_bytes > b.exclusive_bytes;
    if (a.total_bytes != b.total_bytes) return a.total_bytes > b.total_bytes;
    return key_less(a.key, b.key);
  });
  return out;
}

}  // namespace

std::optional<uint64_t> BundleStore::size_of(const ResourceKey& key) const {
  const auto it = records_->find(std::pair<std::string_view, uint32_t>(key.label, key.file_id));
  if (it == records_->end()) return std::nullopt;
  return it->second.size();
}

uint64_t BootExplanation::missing_references() const {
  // Only walk-reached records absent from the store count; an absent root is not a missing
  // reference.
  return static_cast<uint64_t>(std::count_if(records.begin(), records.end(), [](const KeptRecord& r) {
    return !r.present() && r.reason == ReasonClass::Walk;
  }));
}

BootExplanation explain_boot_pack(const RecordStore& store, uint32_t spawn_landblock) {
  Recorder recorder(store);
  const KeepSet keep = compute_boot_keep_set(store, spawn_landblock, &recorder);

  BootExplanation out = std::move(recorder.result);
  // Only the low 16 bits of the spawn landblock are stored in the explanation.
  out.spawn_landblock = spawn_landblock & 0xFFFF;
  out.landblocks = spawn_neighborhood_cells(spawn_landblock);
  out.records = recorder.take_records();
  // Sizes are looked up after the walk, since the Recorder records keys only.
  for (KeptRecord& record : out.records) {
    record.size = store.size_of(record.key);
    if (record.present()) {
      ++out.present_records;
      out.present_bytes += *record.size;
    }
  }

  // Totals in a fixed order of reasons; types by name.
  static constexpr WalkRole kRoles[] = {WalkRole::PlacedObject,  WalkRole::Building, WalkRole::SetupPart,
                                        WalkRole::GfxObjSurface, WalkRole::SurfaceTexture, WalkRole::Texture,
                                        WalkRole::Palette,       WalkRole::DefaultPalette};
  // Tallies are pre-seeded so that reasons appear in this fixed order, and those left at zero
  // records are erased below. Types are appended as they are met and sorted by name.
  for (const char* name : {"essential", "terrain", "landblock info"}) out.by_reason.push_back(Tally{name, 0, 0, 0});
  for (WalkRole role : kRoles) out.by_reason.push_back(Tally{std::string(dat::walk_role_name(role)), 0, 0, 0});
  for (const KeptRecord& record : out.records) {
    tally(out.by_reason, reason_class_name(record), record);
    tally(out.by_type, record_type_name(record.key), record);
  }
  std::erase_if(out.by_reason, [](const Tally& t) { return t.records == 0; });
  std::sort(out.by_type.begin(), out.by_type.end(), [](const Tally& a, const Tally& b) { return a.name < b.name; });

  out.placed_models = weigh_placed_models(store, out.records, recorder.placements());
  // Records are sorted only after weigh_placed_models, which does not depend on their order.
  std::sort(out.records.begin(), out.records.end(),
            [](const KeptRecord& a, const KeptRecord& b) { return key_less(a.key, b.key); });
  (void)keep;  // the records are the keep set's keys, each recorded when first added
  return out;
}

std::optional<std::string> boot_pack_disagreement(const BootExplanation& e, const std::filesystem::path& boot) {
  auto reader = dat::QraReader::open(boot);
  if (!reader) return fmt::format("{} does not open: {}", boot.string(), reader.error().to_string());
  return boot_pack_disagreement(e, *reader, boot.string());
}

std::optional<std::string> boot_pack_disagreement(const BootExplanation& e, const dat::QraReader& reader,
                                                  std::string_view name) {
  auto index = reader.read_index();
  if (!index) return fmt::format("{}: {}", name, index.error().to_string());
  std::set<std::pair<std::string, uint32_t>> stored;
  for (const dat::QraEntry& entry : *index) {
    // Index entries with no namespace id are left out of the comparison.
    if (auto ns = entry.namespace_id()) stored.emplace(std::string(ns->as_str()), entry.file_id);
  }
  std::set<std::pair<std::string, uint32_t>> explained;
  for (const KeptRecord& r : e.records) {
    if (r.present()) explained.emplace(r.key.label, r.key.file_id);
  }
  // Compares the two sets of (namespace, file_id) pairs; a pack that holds an extra record or
  // lacks one counts as a disagreement either way.
  if (stored == explained) return std::nullopt;
  return fmt::format(
      "{} holds {} records, this keep set {} of the distribution's records: was it built around another "
      "--spawn-landblock than {}?",
      name, stored.size(), explained.size(), landblock_text(e.spawn_landblock));
}

}  // namespace dist
