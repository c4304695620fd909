#pragma once
// The boot stage: which records a client needs to start play around a spawn
// landblock (the keep set), and the boot archive boot.qra that carries them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "dat/resource.h"
#include "dat/walk.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "manifest/manifest.h"
#include "dist/progress.h"

namespace dist {

struct DistributionDir;

using KeepSet = std::unordered_set<dat::ResourceKey, dat::ResourceKeyHash>;

// The 3x3 landblocks around `spawn` (low 16 bits: column << 8 | row), column
// by column, without wrap-around: 9 inside, 6 on an edge, 4 in a corner.
std::vector<uint32_t> spawn_neighborhood_cells(uint32_t spawn);

// How the keep set came to a key that no model walk reached.
enum class BootRoot : uint8_t {
  Essential,      // a portal start-up record
  Terrain,        // the terrain record of a neighbourhood landblock
  LandblockInfo,  // the info record of a neighbourhood landblock
};

// Told about each step of the keep-set computation, in order: every root key,
// each landblock info that does not decode, and (as a dat::WalkObserver)
// every step of the model walks from the objects and buildings the infos
// place. Every default does nothing; an observer never changes the result.
class BootKeepObserver : public dat::WalkObserver {
 public:
  // `landblock` is the landblock of a Terrain or LandblockInfo key, else 0.
  virtual void root(const dat::ResourceKey& key, BootRoot kind, uint32_t landblock, bool added) {
    (void)key, (void)kind, (void)landblock, (void)added;
  }
  virtual void landblock_info_undecodable(const dat::ResourceKey& key, const std::string& error) {
    (void)key, (void)error;
  }
};

// The portal essentials, the terrain and info records of the neighbourhood,
// and everything the models placed there depend on (walked through the bundle).
KeepSet compute_boot_keep_set(const InputBundle& bundle, uint32_t spawn);
// The same over any record source, reporting to `observer` (may be null).
KeepSet compute_boot_keep_set(const dat::ResourceSource& source, uint32_t spawn, BootKeepObserver* observer);

// What the boot pack could not carry because the bundle lacks it or it does
// not decode (dat-shard explain lists them one by one).
struct BootLosses {
  uint64_t undecodable_landblock_infos = 0;  // info records of the neighbourhood that did not decode
  uint64_t missing_references = 0;           // keys a model walk reached that the bundle lacks
  uint64_t undecodable_references = 0;       // records a model walk reached that did not decode
  bool any() const { return undecodable_landblock_infos + missing_references + undecodable_references != 0; }
};

// Writes out_dir/boot.qra with the kept records in bundle order and describes
// it (url "boot.qra", size and sha256 of the file on disk, covers in order).
std::expected<manifest::BootPack, ToolError> write_boot_pack(const InputBundle& bundle, uint32_t spawn,
                                                             const std::filesystem::path& out_dir,
                                                             const ProgressFn& progress = {});

// The same into an output directory already open; counts what was lost
// into `losses` when given.
std::expected<manifest::BootPack, ToolError> write_boot_pack_to(const InputBundle& bundle, uint32_t spawn,
                                                                DistributionDir& out, const ProgressFn& progress,
                                                                BootLosses* losses = nullptr);

}  // namespace dist
