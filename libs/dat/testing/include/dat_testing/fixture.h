#pragma once
// The seven-record fixture archive the archive, shard tool and command-line
// tests work on, and writing small archives of a test's own records.
//
// The fixture holds three eor/portal records (the character-creation stub and
// two models whose bodies are byte-identical) and four eor/cell records (the
// terrain and info of the spawn landblock 0xA9B4, the terrain of its neighbour
// 0xA8B3 and that of the far-away landblock 0x0000), added in this order.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dat/error.h"

namespace dat_testing {

namespace fixture {
inline constexpr uint32_t kCharGen = 0x0E000002;
inline constexpr uint32_t kModelA = 0x01000827;
inline constexpr uint32_t kModelACopy = 0x01000828;  // the bytes of kModelA again
inline constexpr uint32_t kSpawnTerrain = 0xA9B4FFFF;
inline constexpr uint32_t kSpawnInfo = 0xA9B4FFFE;
inline constexpr uint32_t kNeighbourTerrain = 0xA8B3FFFF;
inline constexpr uint32_t kFarTerrain = 0x0000FFFF;
inline constexpr uint32_t kSpawnLandblock = 0xA9B4;
}  // namespace fixture

struct FixtureRecord {
  std::string_view ns;
  uint32_t file_id;
  std::string_view body;
};

inline constexpr FixtureRecord kFixtureRecords[] = {
    {"eor/portal", fixture::kCharGen, "chargen-stub"},
    {"eor/portal", fixture::kModelA, "model-a-bytes-XXXXXX"},
    {"eor/portal", fixture::kModelACopy, "model-a-bytes-XXXXXX"},
    {"eor/cell", fixture::kSpawnTerrain, "cell-a9b4-terrain"},
    {"eor/cell", fixture::kSpawnInfo, "cell-a9b4-info"},
    {"eor/cell", fixture::kNeighbourTerrain, "cell-a8b3-terrain"},
    {"eor/cell", fixture::kFarTerrain, "cell-far"},
};

// One record of an archive a test writes (type id 0).
struct ArchiveRecord {
  std::string ns;
  uint32_t file_id = 0;
  std::vector<uint8_t> body;
};

// The fixture's records, in order, for tests that add to or change them.
std::vector<ArchiveRecord> fixture_archive_records();

// Writes `records` in order to a new archive at `path`; the first failing
// step's error.
dat::DatResult<void> write_archive(const std::filesystem::path& path, std::span<const ArchiveRecord> records);

// Writes the fixture archive to `path`.
dat::DatResult<void> write_fixture_archive(const std::filesystem::path& path);

}  // namespace dat_testing
