// bench-floor: the least work a shard run needs on this machine, done with
// plain system calls and the libraries the tool uses, over the same bodies.
//
//   bench-floor --measure M --out-dir DIR [--input FILE.qra] [--dat-dir DIR] [--threads N]
//
// The bundle (and, for the ingest floors, the source's index) is loaded
// untimed; then only the steps of measure M are timed:
//
//   hash            SHA-256 over every body
//   flat_files      one file per distinct body in one existing folder
//   catalog_files   the same under the 256 two-hex-digit prefix folders
//   links           one relative symlink per record in per-namespace folders
//   syncfs          one syncfs of the output's file system, as the tool's
//                   publish does (shard measures only)
//   archive_ingest  read the archive sequentially into memory, zstd-decompress
//                   the bodies stored compressed
//   dat_ingest      read the DATs sequentially into memory, gather and
//                   LRS-decompress the records stored compressed
//
// With --threads N (default 1) the same work is spread over N threads with
// the tool's work queue: hashing and decompression by record, shard files by
// prefix folder (each thread owns whole folders; the flat layout's one folder
// by record), links by record. Reading a source file stays one sequential read.
//
// Measures: catalog-archive, flat-archive, catalog-dat, ingest-archive,
// ingest-dat. Prints one JSON object with the step times in seconds, their
// total ("total", durable), the total without the syncfs ("total_no_sync"),
// the thread count, the record count and the body bytes. DIR must not hold a previous
// run's output (the harness clears it).
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "dat/archive.h"
#include "dat/database.h"
#include "dat/lrs.h"
#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"
#include "dist/shard/digest_set.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"
#include "manifest/v2.h"

namespace {

namespace fs = std::filesystem;
namespace paths = manifest::paths;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench-floor: %s\n", text.c_str());
  std::exit(1);
}

unsigned g_threads = 1;

// Runs body(i) for i in [0, count) on g_threads threads.
template <typename Body>
void spread(size_t count, Body&& body) {
  (void)common::for_each_index<int>(g_threads, count, [&](size_t i) -> std::expected<void, int> {
    body(i);
    return {};
  });
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<uint8_t> read_whole(const std::string& path) {
  auto bytes = common::read_file(path);
  if (!bytes) die("read " + path + ": " + bytes.error().to_string());
  return std::move(*bytes);
}

void write_file(const std::string& path, const std::vector<uint8_t>& body) {
  auto fd = common::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) die("create " + path + ": " + fd.error().to_string());
  if (auto written = common::write_all(fd->get(), body); !written) {
    die("write " + path + ": " + written.error().to_string());
  }
  if (auto closed = fd->close(); !closed) die("close " + path + ": " + closed.error().to_string());
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) die("mkdir " + path + ": " + std::strerror(errno));
}

struct Bodies {
  std::vector<const dist::RecordKey*> keys;
  std::vector<const std::vector<uint8_t>*> bodies;
  std::vector<std::array<uint8_t, 32>> digests;
  uint64_t bytes = 0;
};

double time_hash(Bodies& b) {
  const auto start = Clock::now();
  b.digests.assign(b.bodies.size(), {});
  spread(b.bodies.size(), [&](size_t i) { SHA256(b.bodies[i]->data(), b.bodies[i]->size(), b.digests[i].data()); });
  return seconds_since(start);
}

// Paths are spelled by manifest/layout_paths.h, as the tool spells them.
double time_flat_files(const Bodies& b, const std::string& out) {
  make_dir(out);
  make_dir(out + "/" + std::string(paths::kShardsDir));  // the one existing folder; created untimed
  const auto start = Clock::now();
  dist::DigestSet<32> seen;
  seen.reserve(b.bodies.size());
  std::vector<size_t> firsts;
  for (size_t i = 0; i < b.bodies.size(); ++i) {
    if (seen.insert(b.digests[i]).second) firsts.push_back(i);
  }
  spread(firsts.size(), [&](size_t k) {
    const size_t i = firsts[k];
    write_file(out + "/" + paths::flat_shard_path(manifest::hex_lower(b.digests[i])), *b.bodies[i]);
  });
  return seconds_since(start);
}

// Catalog files and links; returns {files, links}.
std::pair<double, double> time_catalog(const Bodies& b, const std::string& out) {
  make_dir(out);
  const std::string dir = out + "/" + std::string(paths::kShardsDir);
  make_dir(dir);
  auto start = Clock::now();
  dist::DigestSet<16> seen;
  seen.reserve(b.bodies.size());
  // The first record of each distinct prefix, grouped by prefix folder; each
  // thread owns whole folders.
  std::array<std::vector<size_t>, 256> by_folder;
  for (size_t i = 0; i < b.bodies.size(); ++i) {
    std::array<uint8_t, 16> prefix;
    std::copy_n(b.digests[i].begin(), prefix.size(), prefix.begin());
    if (seen.insert(prefix).second) by_folder[prefix[0]].push_back(i);
  }
  spread(by_folder.size(), [&](size_t folder) {
    bool made = false;
    for (const size_t i : by_folder[folder]) {
      const std::string h = manifest::hex_lower(std::span(b.digests[i]).first<16>());
      if (!made) {
        make_dir(dir + "/" + std::string(paths::prefix_dir_name(h)));
        made = true;
      }
      write_file(out + "/" + paths::catalog_shard_path(h), *b.bodies[i]);
    }
  });
  const double files = seconds_since(start);

  start = Clock::now();
  // The namespace folders first (a handful), then the links spread by record.
  const std::string* label = nullptr;
  std::vector<std::string> slugs;
  std::vector<uint32_t> slug_of(b.bodies.size());
  for (size_t i = 0; i < b.bodies.size(); ++i) {
    if (label == nullptr || *label != b.keys[i]->first) {
      label = &b.keys[i]->first;
      slugs.push_back(manifest::namespace_slug(*label));
      make_dir(dir + "/" + slugs.back());
    }
    slug_of[i] = static_cast<uint32_t>(slugs.size() - 1);
  }
  spread(b.bodies.size(), [&](size_t i) {
    const std::string target = paths::link_target(manifest::hex_lower(std::span(b.digests[i]).first<16>()));
    const std::string link = out + "/" + paths::link_path(slugs[slug_of[i]], b.keys[i]->second);
    if (::symlink(target.c_str(), link.c_str()) != 0) die("symlink " + link + ": " + std::strerror(errno));
  });
  return {files, seconds_since(start)};
}

double time_archive_ingest(const std::string& input) {
  auto reader = dat::QraReader::open(input);
  if (!reader) die("open " + input + ": " + reader.error().to_string());
  auto index = reader->read_index();
  if (!index) die("index " + input + ": " + index.error().to_string());

  const auto start = Clock::now();
  const std::vector<uint8_t> file = read_whole(input);
  std::vector<std::vector<uint8_t>> out(index->size());
  spread(index->size(), [&](size_t i) {
    const dat::QraEntry& e = (*index)[i];
    if ((e.flags & dat::QraEntry::kFlagCompressed) == 0) return;
    std::vector<uint8_t> body(e.size);
    const size_t n = ZSTD_decompress(body.data(), body.size(), file.data() + e.offset, e.comp_size);
    if (ZSTD_isError(n) || n != e.size) die("zstd: bad frame");
    out[i] = std::move(body);
  });
  return seconds_since(start);
}

double time_dat_ingest(const std::vector<std::string>& paths) {
  struct Stored {
    uint32_t offset;
    uint32_t size;
  };
  struct Dat {
    std::string path;
    uint32_t block_size;
    std::vector<Stored> compressed;
  };
  std::vector<Dat> dats;
  for (const std::string& path : paths) {
    auto db = dat::DatDatabase::open(path);
    if (!db) die("open " + path + ": " + db.error().to_string());
    Dat d{path, db->header().block_size, {}};
    for (const auto& [id, entry] : db->files()) {
      if (entry.compressed()) d.compressed.push_back({entry.offset, entry.size});
    }
    dats.push_back(std::move(d));
  }

  const auto start = Clock::now();
  std::vector<std::vector<uint8_t>> out;
  for (const Dat& d : dats) {
    const std::vector<uint8_t> file = read_whole(d.path);
    const size_t payload = d.block_size - dat::kDatBlockLinkSize;
    const size_t base = out.size();
    out.resize(base + d.compressed.size());
    spread(d.compressed.size(), [&](size_t k) {
      const Stored& s = d.compressed[k];
      std::vector<uint8_t> stored(s.size);
      size_t block = s.offset;
      size_t written = 0;
      while (written < s.size) {
        uint32_t link;
        std::memcpy(&link, file.data() + block, 4);
        const size_t take = link == 0 ? s.size - written : std::min<size_t>(s.size - written, payload);
        std::memcpy(stored.data() + written, file.data() + block + 4, take);
        written += take;
        block = link;
      }
      out[base + k] = dat::decompress_lrs(stored);
    });
  }
  return seconds_since(start);
}

double time_syncfs(const std::string& out) {
  const int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open " + out + ": " + std::strerror(errno));
  const auto start = Clock::now();
  if (::syncfs(fd) != 0) die("syncfs " + out + ": " + std::strerror(errno));
  const double secs = seconds_since(start);
  ::close(fd);
  return secs;
}

Bodies collect(const dist::InputBundle& bundle) {
  Bodies b;
  for (const auto& [key, body] : bundle.records) {
    b.keys.push_back(&key);
    b.bodies.push_back(&body);
    b.bytes += body.size();
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string measure;
  std::string out;
  std::string input;
  std::string dat_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--measure") measure = argv[i + 1];
    else if (flag == "--out-dir") out = argv[i + 1];
    else if (flag == "--input") input = argv[i + 1];
    else if (flag == "--dat-dir") dat_dir = argv[i + 1];
    else if (flag == "--threads") g_threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else die("unknown option " + std::string(flag));
  }
  const bool from_dats = measure == "catalog-dat" || measure == "ingest-dat";
  if (measure.empty() || out.empty() || (from_dats ? dat_dir.empty() : input.empty())) {
    die("usage: bench-floor --measure M --out-dir DIR (--input FILE.qra | --dat-dir DIR) [--threads N]");
  }
  const std::vector<std::string> dat_paths = {dat_dir + "/portal.dat", dat_dir + "/cell.dat", dat_dir + "/local.dat"};

  dist::DatShardOptions options;
  if (from_dats) {
    options.eor_portal = dat_paths[0];
    options.eor_cell = dat_paths[1];
    options.eor_local = dat_paths[2];
  } else {
    options.input = input;
  }
  auto bundle = dist::read_input_bundle(options);
  if (!bundle) die(bundle.error().message());
  Bodies b = collect(*bundle);

  std::map<std::string, double> steps;
  if (measure == "catalog-archive" || measure == "flat-archive" || measure == "ingest-archive") {
    steps["archive_ingest"] = time_archive_ingest(input);
  } else if (measure == "catalog-dat" || measure == "ingest-dat") {
    steps["dat_ingest"] = time_dat_ingest(dat_paths);
  } else {
    die("unknown measure " + measure);
  }
  if (measure == "catalog-archive" || measure == "flat-archive" || measure == "catalog-dat") {
    steps["hash"] = time_hash(b);
    if (measure == "flat-archive") {
      steps["flat_files"] = time_flat_files(b, out);
    } else {
      const auto [files, links] = time_catalog(b, out);
      steps["catalog_files"] = files;
      steps["links"] = links;
    }
    steps["syncfs"] = time_syncfs(out);
  }

  double total = 0;
  std::string json = "{\"measure\": \"" + measure + "\"";
  for (const auto& [name, secs] : steps) {
    total += secs;
    char buf[96];
    std::snprintf(buf, sizeof buf, ", \"%s\": %.6f", name.c_str(), secs);
    json += buf;
  }
  const double no_sync = total - (steps.contains("syncfs") ? steps["syncfs"] : 0.0);
  char tail[224];
  std::snprintf(tail, sizeof tail,
                ", \"total\": %.6f, \"total_no_sync\": %.6f, \"threads\": %u, \"records\": %zu, "
                "\"body_bytes\": %llu}\n",
                total, no_sync, g_threads, b.bodies.size(), static_cast<unsigned long long>(b.bytes));
  json += tail;
  std::fputs(json.c_str(), stdout);
  return 0;
}
