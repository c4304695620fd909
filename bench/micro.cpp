// Micro-benchmarks of the hot pieces of a shard run, over sample records from
// the synthetic data set (dat_synth) where real shapes matter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dat/archive.h"
#include "dat/file_type/landblock.h"
#include "dat/file_type/setup_model.h"
#include "dat/lrs.h"
#include "dat/walk.h"
#include "dat_testing/lrs_compress.h"
#include "manifest/catalog.h"
#include "manifest/manifest.h"
#include "synth.h"

namespace {

// Built on first call as a function-local static and then shared by every benchmark, so the cost
// of generating the data never lands inside a timed loop; the options are the same on every call
// (scale 2, seed 1).
const dat_synth::SynthDat& portal() {
  static const dat_synth::SynthDat dat = dat_synth::generate_dat(dat_synth::DatKind::Portal, {.scale = 2, .seed = 1});
  return dat;
}

// Built once in the same way as portal(), but for the cell set. Only the landblock benchmark reads
// it.
const dat_synth::SynthDat& cell() {
  static const dat_synth::SynthDat dat = dat_synth::generate_dat(dat_synth::DatKind::Cell, {.scale = 2, .seed = 1});
  return dat;
}

// Returns pointers rather than copies of the bodies whose id has high_byte as its top byte; for
// example, 0x02000001 >> 24 gives 0x02. The pointers stay valid because they point into the const
// static set behind portal(). The result is empty when no record matches, and the benchmark then
// counts zero items.
std::vector<const std::vector<uint8_t>*> portal_bodies_of_type(uint32_t high_byte) {
  std::vector<const std::vector<uint8_t>*> out;
  for (const auto& [id, record] : portal().records) {
    if ((id >> 24) == high_byte) out.push_back(&record.body);
  }
  return out;
}

void BM_sha256_hex(benchmark::State& state) {
  // Byte i holds the low 8 bits of i * 131 + 7, so byte 1 is 138. Each registered size (64, 4096
  // or 65536) therefore hashes the same input on every run.
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (auto _ : state) benchmark::DoNotOptimize(manifest::sha256_hex(data));
  // Bytes are counted as iterations times the input size, so the report gives throughput for each
  // registered size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_sha256_hex)->Arg(64)->Arg(4096)->Arg(65536);

// Builds n entries with random prefix bytes, sizes below 100000 and file ids that rise strictly
// from 0x01000000. Because the generator is seeded with 7, every call returns the same entries.
std::vector<manifest::CatalogEntry> catalog_entries(size_t n) {
  std::mt19937 rng(7);  // 32-bit results
  std::vector<manifest::CatalogEntry> entries(n);
  uint32_t id = 0x01000000;
  for (auto& e : entries) {
    for (auto& b : e.sha256_prefix) b = static_cast<uint8_t>(rng());
    e.size = static_cast<uint32_t>(rng() % 100000);
    // The step 1 + rng() % 16 always lies in 1..16, so ids never repeat; a draw of 31 gives 31 %
    // 16 + 1 = 16.
    id += static_cast<uint32_t>(1 + rng() % 16);
    e.file_id = id;
  }
  return entries;
}

void BM_catalog_encode_body(benchmark::State& state) {
  // The catalog is built before the loop, so only encode_body is timed. Items are entries, which
  // gives entries per second.
  const manifest::NamespaceCatalog catalog("eor/portal", 0, catalog_entries(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(catalog.encode_body());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_catalog_encode_body)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_catalog_read_from(benchmark::State& state) {
  const manifest::NamespaceCatalog catalog("eor/portal", 0, catalog_entries(static_cast<size_t>(state.range(0))));
  // Encoded once; every iteration decodes these same bytes.
  const std::vector<uint8_t> file = catalog.encode();
  for (auto _ : state) {
    auto decoded = manifest::NamespaceCatalog::read_from(file, "eor/portal");
    if (!decoded) state.SkipWithError("catalog does not decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_catalog_read_from)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_decompress_lrs(benchmark::State& state) {
  // The compressed records of the sample set, concatenated per record.
  std::vector<std::vector<uint8_t>> streams;
  uint64_t raw = 0;
  for (const auto& [id, record] : portal().records) {
    if (!record.compressed) continue;
    // Each compressed sample body is re-encoded with the test compressor ahead of timing, so the
    // loop times only decompress_lrs. raw sums the uncompressed sizes, so the throughput is
    // measured on the output side.
    streams.push_back(dat_testing::compress_lrs(record.body));
    raw += record.body.size();
  }
  for (auto _ : state) {
    for (const auto& s : streams) benchmark::DoNotOptimize(dat::decompress_lrs(s));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw));
}
BENCHMARK(BM_decompress_lrs)->Unit(benchmark::kMillisecond);

void BM_landblock_info_unpack(benchmark::State& state) {
  std::vector<const std::vector<uint8_t>*> infos;
  for (const auto& [id, record] : cell().records) {
    // Only ids whose low 16 bits equal 0xFFFE are collected; these are the bodies handed to
    // LandblockInfo::unpack, and every other cell record is skipped.
    if ((id & 0xFFFF) == 0xFFFE) infos.push_back(&record.body);
  }
  for (auto _ : state) {
    for (const auto* body : infos) benchmark::DoNotOptimize(dat::LandblockInfo::unpack(*body));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(infos.size()));
}
BENCHMARK(BM_landblock_info_unpack);

void BM_setup_model_unpack(benchmark::State& state) {
  const auto models = portal_bodies_of_type(dat::kSetupModelRecordType);
  for (auto _ : state) {
    for (const auto* body : models) benchmark::DoNotOptimize(dat::SetupModel::unpack(*body));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(models.size()));
}
BENCHMARK(BM_setup_model_unpack);

// The portal records of the sample set as a record source.
class SynthSource final : public dat::ResourceSource {
 public:
  // Answers only keys whose label is eor/portal and whose file_id is in the sample set; any other
  // key gets not_found. Because the map is const, the body is copied on every call, so that copy
  // is part of the walk's measured time.
  dat::DatResult<std::vector<uint8_t>> get_file_by_key(const dat::ResourceKey& key) const override {
    const auto it = portal().records.find(key.file_id);
    if (key.label != "eor/portal" || it == portal().records.end()) {
      return std::unexpected(dat::DatError::not_found(key.file_id));
    }
    return it->second.body;
  }
};

void BM_walk_model_all_setups(benchmark::State& state) {
  // Every setup model of the set walked into one keep set: the whole reachable graph.
  std::vector<uint32_t> models;
  for (const auto& [id, record] : portal().records) {
    if ((id >> 24) == dat::kSetupModelRecordType) models.push_back(id);
  }
  const SynthSource source;
  size_t kept = 0;
  for (auto _ : state) {
    // A fresh keep set on every iteration, so each pass starts from empty and walks the whole
    // graph again.
    dat::KeepSet keep;
    for (uint32_t id : models) dat::walk_model(source, id, keep, 0);
    kept = keep.size();
  }
  // The counter reports the keep-set size from the last iteration; items are the setup models
  // walked.
  state.counters["keys"] = static_cast<double>(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(models.size()));
}
BENCHMARK(BM_walk_model_all_setups)->Unit(benchmark::kMillisecond);

void BM_qra_get_file_in_namespace(benchmark::State& state) {
  // The process id is part of the file name, so runs going at the same time write different temp
  // files.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("bench-micro-" + std::to_string(::getpid()) + ".qra");
  std::vector<uint32_t> ids;
  {
    auto writer = dat::QraStreamWriter::create(path);
    if (!writer) {
      state.SkipWithError("cannot create the archive");
      return;
    }
    for (const auto& [id, record] : portal().records) {
      if (!writer->add("eor/portal", id, 0, std::span<const uint8_t>(record.body))) {
        state.SkipWithError("cannot add a record");
        return;
      }
      ids.push_back(id);
    }
    // finish takes the writer as an rvalue, hence std::move. The reader is opened only after
    // finish succeeds.
    if (!std::move(*writer).finish()) {
      state.SkipWithError("cannot finish the archive");
      return;
    }
  }
  auto reader = dat::QraReader::open(path);
  if (!reader) {
    state.SkipWithError("cannot open the archive");
    return;
  }
  std::mt19937 rng(3);
  for (auto _ : state) {
    // Seed 3 makes the sequence of lookups the same on every run; the modulo picks an index among
    // all the ids that were written.
    const uint32_t id = ids[static_cast<size_t>(rng()) % ids.size()];
    auto body = reader->get_file_in_namespace("eor/portal", id);
    if (!body) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_qra_get_file_in_namespace);

}  // namespace

// Supplies main, which parses the benchmark flags and runs each registered benchmark.
BENCHMARK_MAIN();
