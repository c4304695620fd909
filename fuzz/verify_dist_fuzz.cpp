// verify over a fuzzed distribution folder: the manifest text, one catalog,
// the boot pack, and up to eight entries under shards/ (files, links with
// fuzzed names and targets, FIFOs, folders). verify must report, never
// crash, hang or read outside the folder; a sentinel file outside it named
// by links must never count as a shard.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline_support.h"

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A file name from fuzzed text: no separators or NULs, never "." or "..".
std::string file_name(std::string text) {
  for (char& c : text) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (text.empty() || text == "." || text == "..") text += "x";
  return text;
}

std::string link_target(std::string text) {
  for (char& c : text) {
    if (c == '\0') c = '_';
  }
  return text.empty() ? std::string("x") : text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const fs::path root = fuzz_pipeline::scratch() / "verify";
  const fs::path dist = root / "dist";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(dist / "manifest", ec);
  fs::create_directories(dist / "shards/ab", ec);
  fs::create_directories(dist / "shards/eor-portal", ec);
  // Outside the distribution: links may name it, verify must not read it.
  write_text(root / "secret.bin", "outside");

  write_text(dist / "manifest.json", in.ConsumeRandomLengthString(4096));
  write_text(dist / "manifest/eor-portal.bin", in.ConsumeRandomLengthString(2048));
  write_text(dist / "boot.qra", in.ConsumeRandomLengthString(1024));
  static const char* const kFolders[] = {"shards", "shards/ab", "shards/eor-portal", "manifest", "."};
  const int entries = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < entries && in.remaining_bytes() > 0; ++i) {
    const fs::path folder = dist / kFolders[in.ConsumeIntegralInRange<size_t>(0, 4)];
    const fs::path path = folder / file_name(in.ConsumeRandomLengthString(24));
    fs::remove_all(path, ec);
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: write_text(path, in.ConsumeRandomLengthString(256)); break;
      case 1: fs::create_symlink(link_target(in.ConsumeRandomLengthString(64)), path, ec); break;
      case 2: fs::create_symlink(root / "secret.bin", path, ec); break;
      case 3: ::mkfifo(path.c_str(), 0644); break;
      default: fs::create_directory(path, ec); break;
    }
  }

  const dist::VerifyReport report = dist::verify_distribution(dist);
  FUZZ_CHECK(report.ok() == report.problems.empty());
  FUZZ_CHECK(!report.ok() || report.layout.has_value());
  for (const auto& p : report.problems) FUZZ_CHECK(!p.what.empty());
  return 0;
}
