// Inputs that try to exhaust memory, time or descriptors, through the
// command line: zstd bombs, DAT files whose entries share or loop over one
// block chain, inputs that cannot be read at random, thousands of distinct
// bodies, and hostile distributions for verify (links out of the folder,
// link loops, FIFOs, directories and huge sparse files in place of shards,
// gigabyte manifests, catalogs claiming billions of entries).
//
// Every row runs in a child process three times: as is, under an
// address-space limit (not in sanitizer builds, whose shadow memory needs
// more address space than any limit worth setting) and with at most 32 open
// descriptors. A hostile row must end with exit status 1 and exactly one
// line "dat-shard: error: ..." naming the problem; a legitimate one with
// exit status 0 and the right result. No row may be killed by a signal, and
// the peak resident size (from wait4) must stay within 256 MiB plus twice
// the input's size on disk. Elapsed times are printed, not asserted.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "cli_harness.h"
#include "common/cursor.h"
#include "dat/archive.h"
#include "dat/resource.h"
#include "dat_testing/dat_writer.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"
#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces AddressSanitizer and ThreadSanitizer with these macros.
#define BUDGET_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang announces them through __has_feature instead.
#define BUDGET_TEST_SANITIZED 1
#endif
#endif
#ifndef BUDGET_TEST_SANITIZED
// No sanitizer seen: the address-space run goes ahead.
#define BUDGET_TEST_SANITIZED 0
#endif

namespace cli_testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
// Set in the child as both the soft and the hard RLIMIT_AS.
constexpr uint64_t kAddressLimit = 1024 * kMiB;  // default budget under it: 512 MiB

// The three ways run_table runs every row; a row's only_under ties it to one of them.
enum class Limit { None, AddressSpace, Descriptors };

// Used in SCOPED_TRACE and in the printed timing lines.
const char* limit_name(Limit limit) {
  switch (limit) {
    case Limit::None: return "no limit";
    case Limit::AddressSpace: return "ulimit -v 1 GiB";
    case Limit::Descriptors: return "ulimit -n 32";
  }
  return "";
}

// One child run: status, captured output, wall time and peak resident size.
struct Measured {
  int status = -1;     // exit status, or 128 + signal
  bool signaled = false;
  std::string out;
  std::string err;
  double seconds = 0;
  uint64_t max_rss = 0;  // bytes
};

// Runs dat-shard with `args` under `limit`: output to files (so a child that
// writes much cannot block on a pipe), descriptors beyond stdio closed, and a
// kill after 120 s so that a hang fails the row instead of the whole suite.
Measured run_limited(const std::vector<std::string>& args, Limit limit, const fs::path& scratch) {
  const fs::path out_path = scratch / "stdout";
  const fs::path err_path = scratch / "stderr";
  // execv does not search PATH, so DAT_SHARD_EXE is used as the path itself.
  std::vector<std::string> argv_text = {DAT_SHARD_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_text, which stays alive through fork and execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  Measured m;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  // Child: stdin from /dev/null, stdout and stderr into the scratch files.
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 here and 127 after a failed execv differ from the 0 and 1 rows expect, so such a run
    // fails its row.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0u, 0);
    // Descriptors 3 and up were closed just above, so the limit of 32 counts only stdio and what
    // dat-shard opens; both limits are set in the child alone, leaving the test process unbounded.
    if (limit == Limit::AddressSpace) {
      const struct rlimit as {kAddressLimit, kAddressLimit};
      ::setrlimit(RLIMIT_AS, &as);
    } else if (limit == Limit::Descriptors) {
      const struct rlimit files {32, 32};
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // fork failed: the failure is recorded and m keeps status -1, which matches no expected status.
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return m;
  }
  int wstatus = 0;
  struct rusage usage {};
  // Polls every 5 ms with WNOHANG so that the 120 s deadline can be checked while the child runs;
  // wait4 also fills usage with the child's resource use.
  for (;;) {
    const pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid) break;
    // After SIGKILL a blocking wait4 reaps the child, whose status then reads as signaled, 128 +
    // 9.
    if (Clock::now() - t0 > std::chrono::seconds(120)) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &wstatus, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Linux reports ru_maxrss in KiB, hence the factor 1024.
  m.max_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  // Neither exited nor signaled leaves status -1.
  if (WIFEXITED(wstatus)) m.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) {
    m.signaled = true;
    m.status = 128 + WTERMSIG(wstatus);
  }
  // Read after the child ended, so both files are complete.
  m.out = read_text(out_path);
  m.err = read_text(err_path);
  return m;
}

// Bytes a path occupies on disk (a sparse file counts what it really holds).
uint64_t disk_size(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a final link, so a link to an outside file counts only the link itself;
  // a missing path counts 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // st_blocks counts 512-byte units actually allocated: a 64 GiB sparse file counts only the
  // blocks written into it.
  uint64_t total = static_cast<uint64_t>(st.st_blocks) * 512;
  // A distribution folder adds every entry below it, again by lstat.
  if (S_ISDIR(st.st_mode)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      struct stat est {};
      if (::lstat(entry.path().c_str(), &est) == 0) total += static_cast<uint64_t>(est.st_blocks) * 512;
    }
  }
  return total;
}

// ---- crafting inputs ----

// A zstd frame of `size` zero bytes made of RLE blocks (4 bytes per 128 KiB),
// stating its content size.
Bytes zstd_rle_frame(uint64_t size) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x38};  // magic; 8-byte content size; window 128 KiB
  // The content size as 8 bytes, least significant first.
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<uint8_t>(size >> (8 * i)));
  constexpr uint64_t kBlock = 128 * 1024;
  uint64_t left = size;
  while (left > 0) {
    // Blocks of at most 128 KiB: 300 KiB gives blocks of 128, 128 and 44 KiB, with only the last
    // flagged as last.
    const uint64_t n = std::min(left, kBlock);
    left -= n;
    // Three-byte block header as the zstd format lays it out: bit 0 marks the last block, the two
    // bits above it hold the block type (1, RLE), and the block size starts at bit 3.
    const uint32_t header = (left == 0 ? 1u : 0u) | (1u << 1) | static_cast<uint32_t>(n << 3);
    frame.push_back(static_cast<uint8_t>(header));
    frame.push_back(static_cast<uint8_t>(header >> 8));
    frame.push_back(static_cast<uint8_t>(header >> 16));
    frame.push_back(0);  // the repeated byte
  }
  return frame;
}

// An archive of one compressed record `ns`:`id` whose stored body is `frame`
// and whose stated size is `size`.
Bytes one_record_archive(const Bytes& frame, uint32_t size) {
  // Written in order: the header, the frame as the only body, an index of one namespace, and one
  // entry for 0x0E000002 flagged compressed.
  Bytes out;
  common::ByteWriter w(out);
  const auto ns = dat::ResourceNamespace::create("eor/portal").value().bytes();
  dat::QraHeader{{'Q', 'R', 'A', 0}, 2, 1, 24 + frame.size() + 44, 44}.write(w);
  w.put_bytes(frame);
  w.put_u32(1);
  dat::QraNamespaceIndexEntry{ns, 0, 1}.write(w);
  dat::QraEntry{ns, 0x0E000002, 0, 24, size, static_cast<uint32_t>(frame.size()), dat::QraEntry::kFlagCompressed, 0, 0}
      .write(w);
  return out;
}

// Only id, offset and size are set; every other field keeps its default.
dat::DatFileEntry dat_entry(uint32_t id, uint32_t offset, uint32_t size) {
  dat::DatFileEntry e;
  e.id = id;
  e.offset = offset;
  e.size = size;
  return e;
}

// 3,843 entries (a root of 61 and 62 full leaves) all naming one 100 KB chain.
Bytes dat_shared_chain() {
  // Block size 1024, with the root node at offset 1024.
  dat_testing::DatImage image(1024);
  image.header().root_offset = 1024;
  // The root is at 1024 and leaf k at 1024 + k·2048 for k = 1 to 62, so the chain takes the next
  // slot, 1024 + 63·2048 = 130,048, past the last leaf.
  constexpr uint32_t kChain = 1024 + 63 * 2048;
  uint32_t id = 0x06000001;
  // Each call hands out 61 fresh ids, all on the same chain with size 100,000; 63 nodes × 61 gives
  // 3,843 entries.
  const auto leaf_entries = [&] {
    std::vector<dat::DatFileEntry> entries;
    for (int i = 0; i < 61; ++i) entries.push_back(dat_entry(id++, kChain, 100000));
    return entries;
  };
  std::vector<uint32_t> branches;
  for (uint32_t k = 1; k <= 62; ++k) branches.push_back(1024 + k * 2048);
  // Entries of the root sort between its subtrees; ids only need to be distinct here.
  image.put_node(1024, branches, leaf_entries());
  for (uint32_t k = 1; k <= 62; ++k) image.put_node(1024 + k * 2048, {}, leaf_entries());
  // The only body in the image: 100,000 bytes of 'c' starting at kChain.
  image.put_block(kChain, 0, Bytes(100000, 'c'));
  return image.bytes();
}

// Block size 5 and one block linking to itself: `entries` records of 100 KB each.
Bytes dat_self_loop(int entries) {
  dat_testing::DatImage image(5);
  image.header().root_offset = 1024;
  std::vector<dat::DatFileEntry> list;
  // Each entry has its own id but the same chain at 4096 and the same 100,000-byte size.
  for (int i = 0; i < entries; ++i) list.push_back(dat_entry(0x06000001 + static_cast<uint32_t>(i), 4096, 100000));
  image.put_node(1024, {}, list);
  image.put_block(4096, 4096, Bytes{'z'});
  // 108,544 bytes, more than the 4096 + 100,000 a record appears to span from its first block.
  image.resize(106 * 1024);
  return image.bytes();
}

// ---- the table ----

struct Row {
  // rows() builds rows with braces; the last two members may be left out.
  Row(std::string name_, std::vector<std::string> args_, int status_, std::string mentions_,
      std::vector<fs::path> inputs_, std::optional<Limit> only_under_ = std::nullopt, std::function<void()> check_ = {})
      : name(std::move(name_)), args(std::move(args_)), status(status_), mentions(std::move(mentions_)),
        inputs(std::move(inputs_)), only_under(only_under_), check(std::move(check_)) {}

  std::string name;
  std::vector<std::string> args;
  int status = 1;
  std::string mentions;  // in the one error line (status 1) or on stdout (status 0)
  std::vector<fs::path> inputs;  // what counts as the input's size
  std::optional<Limit> only_under;  // the row is meaningful under this limit alone
  std::function<void()> check;      // further checks of a successful run
};

// Inputs are built once per suite and shared by the three limit runs and the thread test.
class BudgetTable : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static pointers keep the directory alive from SetUpTestSuite to TearDownTestSuite.
    tmp_ = new TempDir();
    const fs::path& t = tmp_->path();
    write_bytes(t / "bomb.qra", one_record_archive(zstd_rle_frame(1288490188), 1288490188));
    write_bytes(t / "shared.dat", dat_shared_chain());
    // loop61 must be refused, while loop1, the same chain with one entry, must shard.
    write_bytes(t / "loop61.dat", dat_self_loop(61));
    write_bytes(t / "loop1.dat", dat_self_loop(1));
    std::vector<ArchiveRecord> many;
    // 2,000 distinct bodies, each its own shard, as the shard_count rows expect.
    for (uint32_t i = 0; i < 2000; ++i) {
      many.push_back({"eor/portal", 0x06000000 + i, bytes_of("distinct body number " + std::to_string(i))});
    }
    write_archive(t / "many.qra", many);
    std::vector<ArchiveRecord> spaces;
    for (uint32_t i = 0; i < 60; ++i) {
      // 60 namespaces, eor/space00 to eor/space59, one record each.
      spaces.push_back({fmt::format("eor/space{:02}", i), 0x06000000, bytes_of("body of space " + std::to_string(i))});
    }
    write_archive(t / "spaces.qra", spaces);
    // One empty record at 0x0E000002, the id the boot-pack row treats as the boot-pack record.
    write_archive(t / "empty-essential.qra", {{"eor/portal", 0x0E000002, {}}});
    write_fixture(t / "fixture.qra");
    ::mkfifo((t / "fifo").c_str(), 0644);
    fs::create_directory(t / "a-directory");
    // One good distribution of each layout, copied and damaged per row.
    for (const char* layout : {"flat", "catalog"}) {
      const RunResult r = dat_shard({"shard", "--input", (t / "fixture.qra").string(), "--out-dir",
                                     (t / (std::string("good-") + layout)).string(), "--layout", layout, "-q"});
      // An ASSERT in a void function only returns early; the failure is still recorded against the
      // suite.
      ASSERT_EQ(r.status, 0) << describe(r);
    }
    // Two releases of each layout, the older one reaching a shard the newer
    // one does not: the fixture with one body changed, sharded over it.
    std::vector<ArchiveRecord> changed = fixture_records();
    // Kept on the heap like tmp_; older_only_shard hashes it to find the shard that only the older
    // release reaches.
    old_body_ = new Bytes(changed.back().body);
    changed.back().body = bytes_of("a body only the newer release has");
    write_archive(t / "fixture-changed.qra", changed);
    for (const char* layout : {"flat", "catalog"}) {
      const fs::path dir = t / (std::string("two-") + layout);
      // Two shard runs into one directory: older_release below treats the one release.json names
      // as current and the other folder in releases/ as the older.
      for (const char* input : {"fixture.qra", "fixture-changed.qra"}) {
        const RunResult r = dat_shard({"shard", "--input", (t / input).string(), "--out-dir", dir.string(), "--layout",
                                       layout, "-q"});
        ASSERT_EQ(r.status, 0) << describe(r);
      }
    }
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
    delete old_body_;
    old_body_ = nullptr;
  }

  static fs::path tmp(const std::string& name) { return tmp_->path() / name; }

  // The id of the release of `dist` that release.json does not point at.
  static std::string older_release(const fs::path& dist) {
    // release.json names the current release; any other folder in releases/ is taken as the older
    // one.
    const std::string current = nlohmann::json::parse(read_text(dist / "release.json"))["id"];
    for (const auto& e : fs::directory_iterator(dist / "releases")) {
      if (e.path().filename() != current) return e.path().filename().string();
    }
    // Empty when releases/ holds only the current release; rows() flags that with EXPECT_FALSE.
    return {};
  }

  // The shard file only the older release of a two-release distribution reaches.
  static std::string older_only_shard(const std::string& layout) {
    // Shard files are named by the SHA-256 of the body: flat uses all 64 hex digits, catalog the
    // first 32.
    const std::string hex = manifest::sha256_hex(*old_body_);
    return layout == "flat" ? manifest::paths::flat_shard_path(hex) : manifest::paths::catalog_shard_path(hex.substr(0, 32));
  }

  // A copy of the good distribution of `layout`, damaged by `damage`.
  static fs::path damaged(const std::string& name, const std::string& layout,
                          const std::function<void(const fs::path&)>& damage) {
    const fs::path dir = tmp("dist-" + name);
    // Removed first, since rows() runs once per limit and each run must start from a fresh copy.
    fs::remove_all(dir);
    // copy_symlinks copies links as links, so the distribution's own links stay links in the copy.
    fs::copy(tmp("good-" + layout), dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    damage(dir);
    return dir;
  }

  // The first shard file of a distribution (flat: shards/<h>.bin; catalog:
  // shards/<h2>/<h>.bin), relative to it.
  static fs::path first_shard(const fs::path& dist) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dist / "shards")) {
      // Real files only: links under shards/ are skipped, so the probe is a shard body.
      if (e.is_regular_file() && !e.is_symlink()) found.push_back(fs::relative(e.path(), dist));
    }
    // Sorted so that every run picks the same shard.
    std::sort(found.begin(), found.end());
    return found.empty() ? fs::path() : found.front();
  }

  std::vector<Row> rows() const;
  void run_table(Limit limit);

  static TempDir* tmp_;
  static Bytes* old_body_;  // the changed record's body in the older release
};

TempDir* BudgetTable::tmp_ = nullptr;
Bytes* BudgetTable::old_body_ = nullptr;

std::vector<Row> BudgetTable::rows() const {
  std::vector<Row> rows;
  // Each row writes into its own out- folder in the shared temporary directory.
  const auto out = [](const std::string& name) { return tmp("out-" + name).string(); };
  const std::string bomb = tmp("bomb.qra").string();
  for (const char* layout : {"flat", "catalog"}) {
    // The bomb under a 256 MiB budget, in both layouts: refused with one error line naming the
    // record and both sizes.
    rows.push_back({std::string("zstd bomb, 256 MiB budget, shard ") + layout,
                    {"shard", "--input", bomb, "--out-dir", out("bomb"), "--layout", layout, "-q", "--max-memory",
                     "268435456"},
                    1,
                    "read eor/portal/0xe000002: record 0x0E000002 needs 1288490188 bytes, over the memory budget of "
                    "268435456 bytes",
                    {bomb}});
  }
  rows.push_back({"zstd bomb, 256 MiB budget, pack",
                  {"pack", "--input", bomb, "--out", out("bomb.qra"), "-q", "--max-memory", "268435456"},
                  1,
                  "needs 1288490188 bytes, over the memory budget of 268435456 bytes",
                  {bomb}});
  // No --max-memory, so the refusal names the default budget.
  rows.push_back({"zstd bomb, default budget under an address-space limit",
                  {"shard", "--input", bomb, "--out-dir", out("bomb-default"), "-q"},
                  1,
                  "needs 1288490188 bytes, over the memory budget of 536870912 bytes",
                  {bomb},
                  Limit::AddressSpace});
  // 0x400000000 is 16 GiB: the budget admits the record, the 1 GiB address limit makes the
  // allocation fail, and that must still end as one error line.
  rows.push_back({"zstd bomb, a budget above the address space: the allocation fails",
                  {"shard", "--input", bomb, "--out-dir", out("bomb-big"), "-q", "--max-memory", "0x400000000"},
                  1,
                  "out of memory",
                  {bomb},
                  Limit::AddressSpace});

  const std::string shared = tmp("shared.dat").string();
  // Every entry fits alone, but together they name 3,843 × 100,000 = 384,300,000 bytes on one
  // chain.
  rows.push_back({"3,843 DAT entries on one 100 KB chain",
                  {"shard", "--eor-portal", shared, "--out-dir", out("shared"), "-q"},
                  1,
                  "DAT records read so far hold",
                  {shared}});
  const std::string loop61 = tmp("loop61.dat").string();
  // Several entries on one looping chain are refused as shared chains.
  rows.push_back({"61 DAT entries on a self-looping chain of 5-byte blocks",
                  {"shard", "--eor-portal", loop61, "--out-dir", out("loop61"), "-q"},
                  1,
                  "directory entries share or overlap block chains",
                  {loop61}});
  const std::string loop1 = tmp("loop1.dat").string();
  // One entry on the same looping chain is accepted; the check finds its 100,000-byte size in
  // manifest.json.
  rows.push_back({"one DAT entry on a self-looping chain of 5-byte blocks (legitimate)",
                  {"shard", "--eor-portal", loop1, "--out-dir", out("loop1"), "--layout", "flat", "-q", "--json"},
                  0,
                  "\"record_count\": 1",
                  {loop1},
                  std::nullopt,
                  [out] {
                    const std::string manifest = read_text(fs::path(out("loop1")) / "manifest.json");
                    EXPECT_NE(manifest.find("\"size\": 100000"), std::string::npos);
                  }});

  for (const char* option : {"--input", "--eor-portal"}) {
    for (const auto& [what, path] : std::vector<std::pair<std::string, std::string>>{
             {"a FIFO", tmp("fifo").string()}, {"a character device", "/dev/zero"},
             {"a directory", tmp("a-directory").string()}}) {
      // No inputs are listed, so the resident-size bound stays 256 MiB.
      rows.push_back({std::string(option) + " naming " + what,
                      {"shard", option, path, "--out-dir", out("nonseekable"), "-q"},
                      1,
                      "is " + what + ", not a regular file; the input must be a regular file",
                      {}});
    }
  }

  const std::string many = tmp("many.qra").string();
  for (const char* layout : {"flat", "catalog"}) {
    const std::string dir = out(std::string("many-") + layout);
    // Legitimate rows must succeed and then pass verify, in both layouts.
    rows.push_back({std::string("2,000 distinct bodies, ") + layout + " layout (legitimate)",
                    {"shard", "--input", many, "--out-dir", dir, "--layout", layout, "-q", "--json"},
                    0,
                    "\"shard_count\": 2000",
                    {many},
                    std::nullopt,
                    [dir] {
                      const RunResult v = dat_shard({"verify", dir, "-q"});
                      EXPECT_EQ(v.status, 0) << describe(v);
                    }});
  }

  {
    // The parallel writers, too, hold a few folders open at a time.
    const std::string dir = out("many-jobs");
    // The same input with --jobs 8, for shard and for verify.
    rows.push_back({"2,000 distinct bodies, catalog layout, 8 threads (legitimate)",
                    {"shard", "--input", many, "--out-dir", dir, "-q", "--json", "--jobs", "8"},
                    0,
                    "\"shard_count\": 2000",
                    {many},
                    std::nullopt,
                    [dir] {
                      const RunResult v = dat_shard({"verify", dir, "-q", "--jobs", "8"});
                      EXPECT_EQ(v.status, 0) << describe(v);
                    }});
  }
  const std::string spaces = tmp("spaces.qra").string();
  {
    // One link folder per namespace: they are not all held open at once.
    const std::string dir = out("spaces");
    rows.push_back({"60 namespaces, catalog layout (legitimate)",
                    {"shard", "--input", spaces, "--out-dir", dir, "-q", "--json"},
                    0,
                    "\"record_count\": 60",
                    {spaces},
                    std::nullopt,
                    [dir] {
                      const RunResult v = dat_shard({"verify", dir, "-q"});
                      EXPECT_EQ(v.status, 0) << describe(v);
                      // The last namespace's link exists, so link folders were made up to
                      // eor/space59.
                      EXPECT_TRUE(fs::is_symlink(fs::path(dir) / "shards/eor-space59/0x06000000.bin"));
                    }});
  }

  {
    // An empty record is legitimate, in the boot pack too: what shard wrote verifies.
    const std::string dir = out("empty-essential");
    rows.push_back({"archive whose boot-pack record is empty (legitimate)",
                    {"shard", "--input", tmp("empty-essential.qra").string(), "--out-dir", dir, "--layout", "flat",
                     "-q", "--json"},
                    0,
                    "\"record_count\": 1",
                    {tmp("empty-essential.qra")},
                    std::nullopt,
                    [dir] {
                      const RunResult v = dat_shard({"verify", dir, "-q"});
                      EXPECT_EQ(v.status, 0) << describe(v);
                    }});
  }

  // ---- verify --release over a hostile kept release ----
  for (const char* layout : {"flat", "catalog"}) {
    const std::string l = layout;
    // The older release's id, which each row below passes to --release.
    const std::string id = older_release(tmp("two-" + l));
    EXPECT_FALSE(id.empty());
    const auto release_row = [&](const std::string& name, const std::function<void(const fs::path&)>& damage,
                                 const std::string& mentions) {
      // Copied from the two-release distribution, then damaged where only the older release looks.
      const fs::path dist = tmp("release-" + name + "-" + l);
      fs::remove_all(dist);
      fs::copy(tmp("two-" + l), dist, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      damage(dist);
      rows.push_back({"verify --release: " + l + " " + name, {"verify", dist.string(), "--release", id, "-q"}, 1,
                      mentions, {dist}});
    };
    release_row("shard only it reaches replaced by a FIFO", [&](const fs::path& d) {
      // This shard is reached only through the older release, so only --release meets it.
      fs::remove(d / older_only_shard(l));
      ::mkfifo((d / older_only_shard(l)).c_str(), 0644);
    }, "is a FIFO, not a regular file");
    release_row("boot pack copy linked to a file outside", [&](const fs::path& d) {
      const fs::path copy = d / "releases" / id / "boot.qra";
      fs::copy_file(copy, tmp("outside-boot-" + l), fs::copy_options::overwrite_existing);
      fs::remove(copy);
      // The release's copy of boot.qra becomes a link to a file outside the distribution.
      fs::create_symlink(tmp("outside-boot-" + l), copy);
    }, "is a symbolic link, not a regular file (not followed)");
    release_row("manifest copy grown to a 4 GiB sparse file", [&](const fs::path& d) {
      const fs::path copy = d / "releases" / id / "manifest.json";
      fs::remove(copy);  // it may be a hard link to the live manifest: grow a file of its own
      write_bytes(copy, {});
      // 4 GiB of holes: little on disk, so the resident-size bound barely grows.
      fs::resize_file(copy, uint64_t{4} << 30);
    }, "size 4294967296, release " + id + " says ");
  }

  // ---- verify over hostile distributions ----
  const auto verify_row = [&rows](const std::string& name, const fs::path& dist, int status,
                                  const std::string& mentions) {
    rows.push_back({"verify: " + name, {"verify", dist.string(), "-q"}, status, mentions, {dist}});
  };
  {
    // A 4 MB member the reader ignores: parsed, not built.
    const fs::path dist = damaged("ignored-member", "flat", [](const fs::path& d) {
      std::string text = read_text(d / "manifest.json");
      std::string pad = "\"pad\": [0";
      while (pad.size() < 4'000'000) pad += ",0";
      pad += "],\n";
      // Inserted just after the first '{', as the first member of the top-level object.
      text.insert(text.find('{') + 1, pad);
      write_text(d / "manifest.json", text);
    });
    verify_row("manifest with a 4 MB ignored member (legitimate)", dist, 0, "ok: ");
  }
  for (const char* layout : {"flat", "catalog"}) {
    const std::string l = layout;
    // One probe path per layout, found in the good copy and damaged in each row's own copy.
    const fs::path probe = first_shard(tmp("good-" + l));
    verify_row(l + " shard linked to a file outside",
               damaged("outside-" + l, l,
                       [&](const fs::path& d) {
                         fs::copy_file(d / probe, tmp("outside-copy-" + l), fs::copy_options::overwrite_existing);
                         fs::remove(d / probe);
                         fs::create_symlink(tmp("outside-copy-" + l), d / probe);
                       }),
               1, "is a symbolic link, not a regular file (not followed)");
    verify_row(l + " shard replaced by a FIFO", damaged("fifo-" + l, l,
                                                         [&](const fs::path& d) {
                                                           fs::remove(d / probe);
                                                           ::mkfifo((d / probe).c_str(), 0644);
                                                         }),
               1, "is a FIFO, not a regular file");
    verify_row(l + " shard replaced by a directory", damaged("dir-" + l, l,
                                                              [&](const fs::path& d) {
                                                                fs::remove(d / probe);
                                                                fs::create_directory(d / probe);
                                                              }),
               1, "is a directory, not a regular file");
    // 64 GiB is 68,719,476,736 bytes, the size the error must name.
    verify_row(l + " shard grown to a 64 GiB sparse file", damaged("sparse-" + l, l,
                                                                    [&](const fs::path& d) {
                                                                      fs::resize_file(d / probe, uint64_t{64} << 30);
                                                                    }),
               1, "size 68719476736, ");
    // 4 GiB, four times the 1 GiB verify reads into memory.
    verify_row(l + " manifest.json a 4 GiB sparse file", damaged("huge-manifest-" + l, l,
                                                                  [&](const fs::path& d) {
                                                                    fs::resize_file(d / "manifest.json",
                                                                                    uint64_t{4} << 30);
                                                                  }),
               1, "1 problem found; first: manifest.json: is 4294967296 bytes, more than the "
                  "1073741824 bytes verify reads into memory");
    verify_row(l + " manifest.json a FIFO", damaged("fifo-manifest-" + l, l,
                                                     [&](const fs::path& d) {
                                                       fs::remove(d / "manifest.json");
                                                       ::mkfifo((d / "manifest.json").c_str(), 0644);
                                                     }),
               1, "manifest.json: is a FIFO, not a regular file");
  }
  {
    // boot.qra replaced by the bomb, with a manifest that describes it.
    const fs::path dist = damaged("boot-bomb", "flat", [](const fs::path& d) {
      // The manifest is rewritten with the bomb's size and hash, so verify gets as far as decoding
      // the covered record.
      const Bytes archive = read_bytes(tmp("bomb.qra"));
      write_bytes(d / "boot.qra", archive);
      auto doc = nlohmann::json::parse(read_text(d / "manifest.json"));
      doc["boot_pack"]["size"] = archive.size();
      doc["boot_pack"]["sha256"] = manifest::sha256_hex(archive);
      doc["boot_pack"]["covers"] = {"eor/portal:0x0E000002"};
      write_text(d / "manifest.json", doc.dump(2));
    });
    verify_row("boot pack covering a zstd bomb", dist, 1,
               "boot.qra: covered record eor/portal:0x0E000002: record 0x0E000002 needs 1288490188 bytes, over the "
               "memory budget of");
  }
  {
    const fs::path probe = first_shard(tmp("good-catalog"));
    // Damaging the prefix folder affects every shard inside it.
    const fs::path prefix = probe.parent_path();  // shards/<h2>
    verify_row("catalog prefix folder linked to a copy outside",
               damaged("outside-prefix", "catalog",
                       [&](const fs::path& d) {
                         fs::remove_all(tmp("outside-prefix-copy"));
                         fs::copy(d / prefix, tmp("outside-prefix-copy"), fs::copy_options::recursive);
                         fs::remove_all(d / prefix);
                         fs::create_symlink(tmp("outside-prefix-copy"), d / prefix);
                       }),
               1, "leads outside the distribution directory (not followed)");
    verify_row("catalog prefix folder a link loop", damaged("loop-prefix", "catalog",
                                                             [&](const fs::path& d) {
                                                               fs::remove_all(d / prefix);
                                                               // A relative link named <h2> that points at <h2>: it
                                                               // resolves to itself.
                                                               fs::create_symlink(prefix.filename(), d / prefix);
                                                             }),
               1, "a symbolic link loop");
    verify_row("catalog claiming 4 billion entries", damaged("huge-count", "catalog",
                                                              [](const fs::path& d) {
                                                                auto bytes = read_bytes(d / "manifest/eor-portal.bin");
                                                                // Four bytes set to 0xFF, 4,294,967,295 as a u32;
                                                                // verify must report the file as not decoding.
                                                                for (size_t i = 8; i < 12; ++i) bytes.at(i) = 0xFF;
                                                                write_bytes(d / "manifest/eor-portal.bin", bytes);
                                                              }),
               1, "manifest/eor-portal.bin: does not decode");
  }
  return rows;
}

void BudgetTable::run_table(Limit limit) {
  // Rebuilt for each limit, which also damages fresh copies again.
  const std::vector<Row> table = rows();
  // One scratch folder per limit, named after the enum's number.
  const fs::path scratch = tmp(std::string("scratch-") + std::to_string(static_cast<int>(limit)));
  fs::create_directories(scratch);
  for (const Row& row : table) {
    // Rows tied to another limit are skipped; the address-space rows run only in that test.
    if (row.only_under && *row.only_under != limit) continue;
    SCOPED_TRACE(row.name + " (" + limit_name(limit) + ")");
    const Measured m = run_limited(row.args, limit, scratch);
    uint64_t input = 0;
    // A 200,000-byte input allows 256 MiB plus 400,000 bytes of peak resident size.
    for (const fs::path& p : row.inputs) input += disk_size(p);
    // Times and peak sizes are printed for reading, never checked.
    std::printf("  %-72s %-16s exit %3d  %7.3f s  peak RSS %6.1f MiB\n", row.name.c_str(), limit_name(limit),
                m.status, m.seconds, static_cast<double>(m.max_rss) / kMiB);
    // A signal fails the row whatever its status; status − 128 recovers the signal number.
    EXPECT_FALSE(m.signaled) << "killed by signal " << m.status - 128 << "\n" << m.err;
    EXPECT_EQ(m.status, row.status) << "stdout:\n" << m.out.substr(0, 2000) << "\nstderr:\n" << m.err.substr(0, 2000);
    const auto err = lines(m.err);
    if (row.status == 1) {
      // A refusal must be exactly one stderr line, starting with the program's error prefix.
      ASSERT_EQ(err.size(), 1u) << m.err.substr(0, 2000);
      EXPECT_EQ(err[0].rfind("dat-shard: error: ", 0), 0u) << err[0];
      EXPECT_NE(err[0].find(row.mentions), std::string::npos) << "expected \"" << row.mentions << "\" in: " << err[0];
    } else {
      EXPECT_TRUE(err.empty()) << m.err;
      EXPECT_NE(m.out.find(row.mentions), std::string::npos) << "expected \"" << row.mentions << "\" in: " << m.out;
      // check runs only after a successful run, so a failed row does not go on to verify a missing
      // result.
      if (row.check && m.status == 0) row.check();
    }
    EXPECT_LE(m.max_rss, 256 * kMiB + 2 * input) << "input " << input << " bytes";
  }
}

// Threads charge the shared budget in another order than one thread does;
// the record refused, and the line, are still the ones of a one-thread run.
TEST_F(BudgetTable, RefusalIsTheSameWithAnyNumberOfThreads) {
  // 48 bodies of 256 KiB, 12 MiB in all, three times the 4 MiB budget.
  std::vector<ArchiveRecord> records;
  uint32_t state = 1;
  for (uint32_t i = 0; i < 48; ++i) {
    std::vector<uint8_t> body(256 * 1024);
    // A linear congruential generator from seed 1, high byte taken: the same bodies on every run.
    for (uint8_t& b : body) b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    records.push_back({"eor/portal", 0x06000000 + i, std::move(body)});
  }
  write_archive(tmp("jobs.qra"), records);
  const fs::path synth = tmp("jobs-synth");
  write_synth(synth);

  const std::vector<std::pair<std::vector<std::string>, std::string>> inputs = {
      {{"--input", tmp("jobs.qra").string(), "--max-memory", std::to_string(4 * kMiB)}, "archive"},
      {{"--eor-portal", (synth / "portal.dat").string(), "--max-memory",
        std::to_string(fs::file_size(synth / "portal.dat") / 2)},
       "DAT"},
  };
  for (const auto& [input, what] : inputs) {
    SCOPED_TRACE(what);
    std::string first;
    // The one-thread run's line is the reference the two- and four-thread runs must match.
    for (const char* jobs : {"1", "2", "4"}) {
      std::vector<std::string> args = {"shard", "--out-dir", tmp(std::string("jobs-out-") + jobs).string(), "-q",
                                       "--jobs", jobs};
      args.insert(args.end(), input.begin(), input.end());
      const RunResult r = dat_shard(args);
      ASSERT_EQ(r.status, 1) << describe(r);
      const auto err = lines(r.err);
      ASSERT_EQ(err.size(), 1u) << r.err;
      EXPECT_NE(err[0].find("over the memory budget of"), std::string::npos) << err[0];
      if (first.empty()) {
        first = err[0];
      } else {
        EXPECT_EQ(err[0], first) << "--jobs " << jobs;
      }
    }
  }
}

// The table with no limit.
TEST_F(BudgetTable, WithoutLimits) { run_table(Limit::None); }

TEST_F(BudgetTable, UnderAnAddressSpaceLimit) {
  if (BUDGET_TEST_SANITIZED) GTEST_SKIP() << "sanitizer shadow memory needs more address space than the limit";
  run_table(Limit::AddressSpace);
}

// The table with at most 32 open descriptors in the child.
TEST_F(BudgetTable, WithAtMost32Descriptors) { run_table(Limit::Descriptors); }

}  // namespace
}  // namespace cli_testing
