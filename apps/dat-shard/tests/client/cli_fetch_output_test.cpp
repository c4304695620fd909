// Where dat-shard fetch writes, from a distribution nginx serves: -o onto
// things that are not regular files, and links planted where --out-dir and
// --cache make their entries. Nothing is ever written outside the folder
// given, nor renamed over a device node.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli_harness.h"
#include "common/file.h"
#include "dat/archive.h"
#include "http_fixture.h"

namespace cli_testing {
namespace {

using client_testing::Published;
using client_testing::sample_archive;
using client_testing::shard_distribution;

constexpr const char* kKey = "eor/portal:0x0E000002";

struct Served {
  std::unique_ptr<Published> site;
  std::vector<uint8_t> body;  // kKey's record
  std::string shard;          // its shard's path below the root
  std::string digest;         // its body's SHA-256
};

Served serve(const std::string& name) {
  Served s;
  s.site = std::make_unique<Published>(name);
  shard_distribution(sample_archive(), s.site->dir(), "catalog");
  auto reader = dat::QraReader::open(sample_archive());
  EXPECT_TRUE(reader);
  s.body = *reader->get_file_in_namespace("eor/portal", 0x0E000002);
  const RunResult json = dat_shard({"fetch", s.site->url(), kKey, "--json"});
  EXPECT_EQ(json.status, 0) << describe(json);
  const auto line = nlohmann::json::parse(json.out);
  s.shard = line["url"].get<std::string>().substr(s.site->url().size());
  s.digest = line["sha256"].get<std::string>();
  return s;
}

void expect_no_temp_files(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST(FetchOutput, NotARegularFileIsWrittenAsItIs) {
  const Served s = serve("out-special");
  TempDir tmp;

  // A null device of the test's own (making one needs root).
  const fs::path node = tmp / "null";
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    const RunResult r = dat_shard({"fetch", s.site->url(), kKey, "-o", node.string()});
    EXPECT_EQ(r.status, 0) << describe(r);
    struct stat st {};
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  } else {
    std::printf("no device node row: mknod: %s (needs root)\n", std::strerror(errno));
  }

  // A FIFO, read while the command writes.
  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    auto fd = common::open_file(fifo, O_RDONLY);
    ASSERT_TRUE(fd);
    got = *common::read_all(fd->get());
  });
  const RunResult to_fifo = dat_shard({"fetch", s.site->url(), kKey, "-o", fifo.string()});
  reader.join();
  EXPECT_EQ(to_fifo.status, 0) << describe(to_fifo);
  EXPECT_EQ(got, s.body);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

  // /dev/stdout (here a pipe): the record on stdout, the link left alone.
  const RunResult to_stdout = dat_shard({"fetch", s.site->url(), kKey, "-o", "/dev/stdout"});
  EXPECT_EQ(to_stdout.status, 0) << describe(to_stdout);
  EXPECT_EQ(bytes_of(to_stdout.out), s.body);
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  expect_no_temp_files(tmp.path());
}

TEST(FetchOutput, RefusedOutputsChangeNothing) {
  const Served s = serve("out-refused");
  TempDir tmp;
  write_text(tmp / "outside.bin", "keep");
  fs::create_symlink(tmp / "outside.bin", tmp / "link.bin");
  const struct {
    const char* name;
    std::string out;
    std::string error;  // after "dat-shard: error: <key>: "
  } kCases[] = {
      {"MissingFolder", (tmp / "missing" / "x.bin").string(),
       (tmp / "missing").string() + ": no such folder (it is not created)"},
      {"LinkToAFile", (tmp / "link.bin").string(),
       (tmp / "link.bin").string() + ": is a symbolic link to a file or to nothing; name the file itself"},
      {"Folder", tmp.path().string(), tmp.path().string() + ": is a folder"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult r = dat_shard({"fetch", s.site->url(), kKey, "-o", c.out});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, std::string("dat-shard: error: ") + kKey + ": " + c.error + "\n");
  }
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  EXPECT_EQ(read_text(tmp / "outside.bin"), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp / "link.bin"));
  expect_no_temp_files(tmp.path());
}

TEST(FetchOutput, PlantedLinksAreNeverWrittenOrReadThrough) {
  const Served s = serve("out-links");
  TempDir tmp;
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);

  // --out-dir: a link where the namespace folder goes.
  const fs::path out = tmp / "out";
  fs::create_directory(out);
  fs::create_symlink(elsewhere, out / "eor-portal");
  const RunResult to_dir = dat_shard({"fetch", s.site->url(), kKey, "--out-dir", out.string()});
  EXPECT_EQ(to_dir.status, 1) << describe(to_dir);
  EXPECT_NE(to_dir.err.find("refusing to write through symbolic link"), std::string::npos) << to_dir.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // --cache: a link where a prefix folder goes. Stores are dropped (the
  // record is still fetched), and an entry behind the link is no hit: with
  // the shard gone from the server, the fetch fails.
  const fs::path cache = tmp / "cache";
  fs::create_directory(cache);
  // Catalog layout: the cache names an entry by the 16-byte digest prefix.
  const std::string entry = s.digest.substr(0, 32);
  fs::create_symlink(elsewhere, cache / entry.substr(0, 2));
  const RunResult stored = dat_shard({"fetch", s.site->url(), kKey, "--cache", cache.string()});
  EXPECT_EQ(stored.status, 0) << describe(stored);
  EXPECT_EQ(bytes_of(stored.out), s.body);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  write_bytes(elsewhere / entry, s.body);
  fs::remove(s.site->dir() / s.shard);
  const RunResult read = dat_shard({"fetch", s.site->url(), kKey, "--cache", cache.string()});
  EXPECT_EQ(read.status, 1) << describe(read);
  EXPECT_NE(read.err.find("HTTP 404"), std::string::npos) << read.err;
  EXPECT_TRUE(fs::is_symlink(cache / entry.substr(0, 2)));
}

}  // namespace
}  // namespace cli_testing
