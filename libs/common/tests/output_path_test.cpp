// Writing a result to a path a user named: what happens for each kind of
// thing the path can name, and that nothing else on the disk changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "common/file.h"
#include "common/output_path.h"
#include "common_testing/files.h"
#include "common_testing/temp_dir.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using common_testing::read_bytes;
using common_testing::TempDir;
using common_testing::write_bytes;

// The two bodies differ in length and content, so a partial or skipped write shows up when they
// are compared.
const std::vector<uint8_t> kBody = {'n', 'e', 'w', ' ', 'b', 'o', 'd', 'y'};
const std::vector<uint8_t> kOld = {'o', 'l', 'd'};

// Uses lstat so that a link describes itself, not its target. A failing call is recorded as a
// non-fatal test failure.
struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// No temporary file is left anywhere below `dir`.
void expect_no_leftovers(const fs::path& dir) {
  // The walk is recursive, so a leftover inside a subfolder is found as well.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(is_temp_name(entry.path().filename().string())) << entry.path();
  }
}

TEST(OutputPath, ANewNameOrARegularFileIsReplacedByRename) {
  TempDir tmp;
  // A name that does not exist yet is still reported as Replaced, the same result as renaming over
  // a file.
  const auto created = write_output_path(tmp / "new.bin", kBody);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(*created, OutputWritten::Replaced);
  EXPECT_EQ(read_bytes(tmp / "new.bin"), kBody);

  // An existing file: a new inode (renamed over), its permission bits kept.
  write_bytes(tmp / "old.bin", kOld);
  ASSERT_EQ(::chmod((tmp / "old.bin").c_str(), 0640), 0);
  // The inode number taken before the write tells a rename, which gives a new inode, apart from an
  // overwrite in place.
  const ino_t before = lstat_of(tmp / "old.bin").st_ino;
  const auto replaced = write_output_path(tmp / "old.bin", kBody);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(*replaced, OutputWritten::Replaced);
  EXPECT_EQ(read_bytes(tmp / "old.bin"), kBody);
  const struct stat after = lstat_of(tmp / "old.bin");
  EXPECT_NE(after.st_ino, before);
  // Masking with 07777 compares only the permission, setuid, setgid and sticky bits, not the
  // file-type bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  expect_no_leftovers(tmp.path());
}

TEST(OutputPath, RefusalsChangeNothing) {
  TempDir tmp;
  write_bytes(tmp / "target.bin", kOld);
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "target.bin", tmp / "link-to-file");
  fs::create_symlink(tmp / "absent.bin", tmp / "dangling");
  fs::create_symlink(tmp / "folder", tmp / "link-to-folder");
  // Each message names the path. A link to a folder counts as a folder, while a link to a file or
  // to nothing is refused as a link.
  const struct {
    const char* name;
    fs::path path;
    OutputPathError::Kind kind;
    std::string message;
  } kCases[] = {
      {"MissingFolder", tmp / "missing" / "deeper" / "x.bin", OutputPathError::Kind::NoFolder,
       (tmp / "missing" / "deeper").string() + ": no such folder (it is not created)"},
      {"Folder", tmp / "folder", OutputPathError::Kind::Folder, (tmp / "folder").string() + ": is a folder"},
      {"LinkToFolder", tmp / "link-to-folder", OutputPathError::Kind::Folder,
       (tmp / "link-to-folder").string() + ": is a folder"},
      {"LinkToFile", tmp / "link-to-file", OutputPathError::Kind::Link,
       (tmp / "link-to-file").string() + ": is a symbolic link to a file or to nothing; name the file itself"},
      {"DanglingLink", tmp / "dangling", OutputPathError::Kind::Link,
       (tmp / "dangling").string() + ": is a symbolic link to a file or to nothing; name the file itself"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto written = write_output_path(c.path, kBody);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, c.kind);
    EXPECT_EQ(written.error().to_string(), c.message);
  }
  // After all the refusals the target is unchanged and no missing folder was made. The dangling
  // link's target still does not exist, and the links and the empty folder are intact.
  EXPECT_EQ(read_bytes(tmp / "target.bin"), kOld);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "absent.bin")));
  EXPECT_TRUE(fs::is_symlink(tmp / "link-to-file"));
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling"));
  EXPECT_TRUE(fs::is_empty(tmp / "folder"));
  expect_no_leftovers(tmp.path());
}

// Reads a FIFO to its end on a thread while `write` runs.
std::vector<uint8_t> read_fifo_during(const fs::path& fifo, const std::function<void()>& write) {
  std::vector<uint8_t> got;
  // The reader opens the FIFO on its own thread because opening a FIFO blocks until the other end
  // is opened. read_all returns once the writer closes its end.
  std::thread reader([&] {
    auto fd = open_file(fifo, O_RDONLY);
    ASSERT_TRUE(fd);
    auto bytes = read_all(fd->get());
    ASSERT_TRUE(bytes);
    got = std::move(*bytes);
  });
  write();
  reader.join();
  return got;
}

TEST(OutputPath, AFifoIsWrittenAsItIsDirectlyOrThroughALink) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "fifo", tmp / "link-to-fifo");
  for (const fs::path& path : {tmp / "fifo", tmp / "link-to-fifo"}) {
    SCOPED_TRACE(path);
    // Empty until the writer lambda runs on this thread, so it is filled by the time
    // read_fifo_during returns.
    std::optional<std::expected<OutputWritten, OutputPathError>> written;
    // The reader always opens the FIFO itself, so the path written through, direct or linked, must
    // reach that same FIFO.
    const auto got = read_fifo_during(tmp / "fifo", [&] { written = write_output_path(path, kBody); });
    ASSERT_TRUE(*written) << written->error().to_string();
    EXPECT_EQ(**written, OutputWritten::InPlace);
    EXPECT_EQ(got, kBody);
  }
  // The FIFO is still a FIFO afterwards, so no rename replaced it with a regular file.
  EXPECT_TRUE(S_ISFIFO(lstat_of(tmp / "fifo").st_mode));
  EXPECT_TRUE(fs::is_symlink(tmp / "link-to-fifo"));
  expect_no_leftovers(tmp.path());
}

// A null device made in the test's own folder (making one needs root).
TEST(OutputPath, ACharacterDeviceIsWrittenAsItIs) {
  TempDir tmp;
  const fs::path node = tmp / "null";
  // Without privilege mknod fails, and the test is skipped rather than failed.
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod: " << std::strerror(errno) << " (needs root)";
  }
  const auto written = write_output_path(node, kBody);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, OutputWritten::InPlace);
  const struct stat st = lstat_of(node);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // The device numbers are unchanged, so the node was written through, not replaced by a file.
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  expect_no_leftovers(tmp.path());
}

// /dev/stdout with the output redirected to a file: a link to a regular file
// that is this process's descriptor 1, written there (appending as the
// redirection does), not replaced.
TEST(OutputPath, ALinkToTheStandardOutputFileWritesOnIt) {
  TempDir tmp;
  const fs::path file = tmp / "stdout.txt";
  write_bytes(file, kOld);
  auto fd = open_file(file, O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd);
  fs::create_symlink("/proc/self/fd/1", tmp / "stdout");
  // Buffered stdout is flushed before descriptor 1 is swapped, so earlier output does not land in
  // the test file.
  std::fflush(stdout);
  // The real descriptor 1 is saved and restored straight after the call, before any assertion can
  // print.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fd->get(), STDOUT_FILENO);
  const ino_t before = lstat_of(file).st_ino;
  const auto written = write_output_path(tmp / "stdout", kBody);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, OutputWritten::InPlace);
  // The expected content is the old bytes followed by the body, since O_APPEND puts each write at
  // the end.
  std::vector<uint8_t> expected = kOld;
  expected.insert(expected.end(), kBody.begin(), kBody.end());
  EXPECT_EQ(read_bytes(file), expected);
  EXPECT_EQ(lstat_of(file).st_ino, before);
  EXPECT_TRUE(fs::is_symlink(tmp / "stdout"));
}

TEST(OpenDirAt, NeverThroughALink) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  write_bytes(tmp / "file", kOld);
  auto root = open_file(tmp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root);
  EXPECT_TRUE(open_dir_at(root->get(), "real", false));
  // With create true, a missing folder is made and then opened.
  EXPECT_TRUE(open_dir_at(root->get(), "made", true));
  EXPECT_TRUE(fs::is_directory(tmp / "made"));
  EXPECT_EQ(open_dir_at(root->get(), "absent", false).error().code(), ENOENT);
  for (bool create : {false, true}) {
    // A link to a folder is refused with ELOOP and a regular file with ENOTDIR, whether or not
    // creation is asked for.
    EXPECT_EQ(open_dir_at(root->get(), "link", create).error().code(), ELOOP);
    EXPECT_EQ(open_dir_at(root->get(), "file", create).error().code(), ENOTDIR);
  }
}

}  // namespace
}  // namespace common
