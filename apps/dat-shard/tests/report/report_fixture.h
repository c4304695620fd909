#pragma once
// Distributions the report tests look at, made with the built dat-synth and
// dat-shard, and the data a report page embeds.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace report_testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using cli_testing::RunResult;

// The sample DATs (dat-synth, scale 1) of `seed`, made once per process.
const fs::path& synth_set(int seed);

// One shard run into `out`: the portal DAT of seed `portal_seed`, the cell
// and local DATs of seed `rest_seed`, at the time `epoch`
// (SOURCE_DATE_EPOCH), with `extra` options (--sign-key ...).
void shard_release(const fs::path& out, const std::string& layout, int portal_seed, int rest_seed, int64_t epoch,
                   const std::vector<std::string>& extra = {});

// `count` releases into `out`, a week apart: seed 1; then seed 2's cell and
// local DATs (a patch that changes some records); then seed 2's portal too.
void shard_releases(const fs::path& out, const std::string& layout, int count);

// The ids under out/releases, ascending.
std::vector<std::string> release_ids(const fs::path& dir);

// Runs `dat-shard report` with `args`.
RunResult run_report(const std::vector<std::string>& args);

// The JSON a report page embeds (the element #report-data), or a null value
// after failing the test.
Json embedded_data(const fs::path& html);

// Runs `dat-shard` with `args` and parses its standard output as JSON,
// failing the test unless it succeeds.
Json json_of(const std::vector<std::string>& args);

}  // namespace report_testing
