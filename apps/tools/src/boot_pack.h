#pragma once
// The boot stage: which records a client needs to start play around a spawn
// landblock (the keep set), and the boot archive boot.qra that carries them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "dat/resource.h"
#include "error.h"
#include "input_bundle.h"
#include "manifest/manifest.h"
#include "progress.h"

namespace tools {

struct DistributionDir;

using KeepSet = std::unordered_set<dat::ResourceKey, dat::ResourceKeyHash>;

// The 3x3 landblocks around `spawn` (low 16 bits: column << 8 | row), column
// by column, without wrap-around: 9 inside, 6 on an edge, 4 in a corner.
std::vector<uint32_t> spawn_neighborhood_cells(uint32_t spawn);

// The portal essentials, the terrain and info records of the neighbourhood,
// and everything the models placed there depend on (walked through the bundle).
KeepSet compute_boot_keep_set(const InputBundle& bundle, uint32_t spawn);

// Writes out_dir/boot.qra with the kept records in bundle order and describes
// it (url "boot.qra", size and sha256 of the file on disk, covers in order).
std::expected<manifest::BootPack, ToolError> write_boot_pack(const InputBundle& bundle, uint32_t spawn,
                                                             const std::filesystem::path& out_dir,
                                                             const ProgressFn& progress = {});

// The same into an output directory already open.
std::expected<manifest::BootPack, ToolError> write_boot_pack_to(const InputBundle& bundle, uint32_t spawn,
                                                                DistributionDir& out, const ProgressFn& progress);

}  // namespace tools
