#pragma once
// pack: a bundle (a packed archive or the canonical DATs, read as the shard
// pipeline reads them) written as one packed archive, every record in bundle
// order, flags 0.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "dist/error.h"
#include "dist/shard/options.h"

namespace dist {

inline constexpr const char* kPhasePack = "pack";  // progress phase of the archive writing

struct PackSummary {
  uint64_t records = 0;
  std::optional<uint64_t> bytes;  // bytes of the written archive, when its size could be read
};

// Reads the input that `options` names (out_dir is not used) and writes it to
// `out`, created or truncated. A failure to write is a QraWrite error naming `out`.
std::expected<PackSummary, ToolError> pack_archive(const DatShardOptions& options, const std::filesystem::path& out);

}  // namespace dist
