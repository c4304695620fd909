#pragma once
// Why the boot pack holds what it holds. explain_boot_pack runs the keep-set
// computation the shard tool uses (compute_boot_keep_set, with an observer)
// and records, for every kept key, how the keep set first reached it, whether
// the source holds it and how big it is; then totals, the heaviest placed
// models, and what the walk could not use (landblock infos and other records
// that did not decode, references cut by the depth limit, keys the source
// lacks).
//
// The kept keys are exactly the keep set, so the kept keys the source holds
// are exactly the records boot.qra stores, in the same (namespace bytes, id)
// order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dist/shard/boot_pack.h"
#include "dat/archive.h"
#include "dat/walk.h"

namespace dist {

// Where an explanation reads records: a ResourceSource that can also tell
// which keys it holds and their body sizes without reading them.
class RecordStore : public dat::ResourceSource {
 public:
  // The body size of a present key; nothing for a key the store lacks.
  virtual std::optional<uint64_t> size_of(const dat::ResourceKey& key) const = 0;
};

// A RecordStore over a bundle's records. Borrows the map.
class BundleStore final : public RecordStore {
 public:
  explicit BundleStore(const RecordMap& records) : records_(&records), source_(records) {}
  dat::DatResult<std::vector<uint8_t>> get_file_by_key(const dat::ResourceKey& key) const override {
    return source_.get_file_by_key(key);
  }
  std::optional<uint64_t> size_of(const dat::ResourceKey& key) const override;

 private:
  const RecordMap* records_;
  BundleSource source_;
};

// How a key got into the keep set.
enum class ReasonClass : uint8_t {
  Essential,      // one of the portal start-up records
  Terrain,        // the terrain record of a neighbourhood landblock
  LandblockInfo,  // the info record of a neighbourhood landblock
  Walk,           // a reference the model walk followed (see `role`)
};

struct KeptRecord {
  dat::ResourceKey key;
  ReasonClass reason = ReasonClass::Essential;
  uint32_t landblock = 0;        // Terrain, LandblockInfo: the landblock (column << 8 | row)
  dat::WalkEdge edge;            // Walk: role, parent and walk depth of the first reach
  std::optional<uint64_t> size;  // body bytes when the source holds the key; nothing when missing
  // Roles in which the walk met the key again after its first reach, each
  // once, in the order first met; the first reach's own role is left out.
  std::vector<dat::WalkRole> met_again_as;

  bool present() const { return size.has_value(); }
};

// "essential", "terrain", "landblock info", or the walk role's name.
std::string reason_class_name(const KeptRecord& record);
// "essential", "terrain of landblock 0xA9B4", "landblock info of 0xA9B4",
// "placed object reached from eor/cell:0xA9B4FFFE".
std::string reason_text(const KeptRecord& record);
// A name for the kind of record a key is, from its namespace and id:
// "graphics object", "setup model", "palette", "surface texture", "texture",
// "surface", "table" (portal 0x0E), "landblock terrain", "landblock info",
// else "<namespace> 0xNN" with the id's high byte.
std::string record_type_name(const dat::ResourceKey& key);
// "eor/portal:0x0E000002".
std::string key_text(const dat::ResourceKey& key);
// A landblock as the messages name it: "0xA9B4".
std::string landblock_text(uint32_t landblock);

struct DecodeFailure {
  dat::ResourceKey key;
  std::string error;  // the decoder's text
};

// A read of a key the store holds that failed.
struct ReadFailure {
  dat::ResourceKey key;
  std::string error;
};

struct CutReference {
  dat::ResourceKey key;  // the model not walked (and not kept)
  dat::WalkEdge edge;    // from where, at which depth (> the walk's limit)
};

// A model some neighbourhood landblock places, and the records walking it
// pulls in: all of them (total), and those no other root reaches (exclusive;
// the roots are the essentials, the terrain and info records, and every
// other placed model). Bytes count only records the source holds.
struct PlacedModel {
  dat::ResourceKey key;
  uint64_t placements = 0;  // placed objects and buildings naming it, over all landblocks
  uint64_t total_records = 0;
  uint64_t total_bytes = 0;
  uint64_t exclusive_records = 0;
  uint64_t exclusive_bytes = 0;
};

struct Tally {
  std::string name;
  uint64_t records = 0;  // kept keys
  uint64_t present = 0;  // of them, held by the source
  uint64_t bytes = 0;    // body bytes of those held
};

struct BootExplanation {
  uint32_t spawn_landblock = 0;  // low 16 bits
  std::vector<uint32_t> landblocks;
  // Every kept key, in (namespace bytes, id) order.
  std::vector<KeptRecord> records;
  uint64_t present_records = 0;
  uint64_t present_bytes = 0;
  std::vector<Tally> by_reason;  // essential, terrain, landblock info, then the walk roles, each when it occurs
  std::vector<Tally> by_type;    // by record_type_name, in name order
  // Heaviest first: exclusive bytes, then total bytes, then key.
  std::vector<PlacedModel> placed_models;
  std::vector<DecodeFailure> undecodable_landblock_infos;  // in landblock order
  std::vector<DecodeFailure> undecodable_records;          // other records the walk met, in walk order
  std::vector<ReadFailure> unreadable_records;             // held keys whose read failed, in walk order
  std::vector<CutReference> depth_limited;                 // in walk order

  // Kept keys the source lacks, first reached by a walk reference.
  uint64_t missing_references() const;
  uint64_t missing_records() const { return records.size() - present_records; }
};

BootExplanation explain_boot_pack(const RecordStore& store, uint32_t spawn_landblock);

// Whether the boot archive at `boot` holds exactly the explanation's present
// records; when not (or when it does not open), a one-line note saying so,
// e.g. for a distribution built around another spawn landblock.
std::optional<std::string> boot_pack_disagreement(const BootExplanation& explanation,
                                                  const std::filesystem::path& boot);
// The same for an archive already open, named `name` in the note.
std::optional<std::string> boot_pack_disagreement(const BootExplanation& explanation, const dat::QraReader& reader,
                                                  std::string_view name);

}  // namespace dist
