#pragma once
// Test support shared by the shard tool's test executables: the shared
// temporary directory, file helpers and seven-record fixture under the names
// these tests use, archive writing that fails the test, and a snapshot of a
// written tree.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "dat_testing/fixture.h"

namespace dist_testing {

using common_testing::bytes_of;
using common_testing::read_bytes;
using common_testing::read_text;
using common_testing::TempDir;
using common_testing::write_bytes;

// One record of a test archive.
using Record = dat_testing::ArchiveRecord;

// The seven fixture records, in the order they are written to fixture.qra.
inline std::vector<Record> fixture_records() { return dat_testing::fixture_archive_records(); }

// Writes the fixture archive to `path`. Fails the calling test (fatally) on
// any writer error; wrap calls in ASSERT_NO_FATAL_FAILURE.
void build_fixture_qra(const std::filesystem::path& path);

// Writes `records` in the given order to a new archive at `path`; fatal
// failure of the calling test on error.
void write_archive(const std::filesystem::path& path, const std::vector<Record>& records);

// Every path below `root` (relative, sorted), with "L <target>" for links and
// "F <size>:<sha256>" for files, "D" for directories: a snapshot to compare
// two runs by.
std::vector<std::string> tree_snapshot(const std::filesystem::path& root);

}  // namespace dist_testing
