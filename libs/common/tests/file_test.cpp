/*
 * Exercises the file helpers against real files in a fresh temporary directory for each test. It
 * covers whole-file reads across chunk sizes and limits, positioned reads, and failures that carry
 * errno. It also covers descriptor ownership in UniqueFd, and create-only writes that refuse
 * existing names and links.
 */
#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common_testing/temp_dir.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class FileTest : public ::testing::Test {
 protected:
  // Declared before dir_, so it is constructed first and dir_ can copy its path during member
  // initialization.
  common_testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

Bytes pattern_bytes(size_t n) {
  Bytes out(n);
  // The bytes depend on their position, so a misplaced or repeated chunk changes the content being
  // compared.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

TEST_F(FileTest, WrittenBytesReadBackWhole) {
  // Sizes around the read chunk, so whole-file reads cross chunk edges.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    const fs::path path = dir_ / ("f" + std::to_string(size));
    const Bytes bytes = pattern_bytes(size);
    {
      // O_EXCL fails if the name exists, so each size's file starts out new.
      auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_TRUE(fd.has_value()) << fd.error().to_string();
      ASSERT_TRUE(write_all(fd->get(), bytes).has_value());
      ASSERT_TRUE(fd->close().has_value());
      EXPECT_FALSE(fd->is_open());
    }
    auto read = read_file(path);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, bytes) << size;
  }
}

TEST_F(FileTest, ReadFailuresCarryTheErrorNumber) {
  auto missing = read_file(dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), IoError::from_errno(ENOENT));
  auto directory = read_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), IoError::from_errno(EISDIR));
  auto opened = open_file(dir_ / "absent", O_RDONLY);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), IoError::from_errno(ENOENT));
}

TEST_F(FileTest, ReadAtIsShortOnlyAtTheEnd) {
  const fs::path path = dir_ / "f";
  const Bytes bytes = pattern_bytes(100);
  {
    auto fd = open_file(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(write_all(fd->get(), bytes).has_value());
  }
  auto fd = open_file(path, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  Bytes buffer(40);
  // Offset 10 with a 40-byte buffer fills it with bytes 10 to 49. From offset 80 only 20 bytes
  // remain, and from 1000 the read returns 0 rather than an error.
  auto n = read_at(fd->get(), buffer, 10);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 40u);
  EXPECT_EQ(buffer, Bytes(bytes.begin() + 10, bytes.begin() + 50));
  n = read_at(fd->get(), buffer, 80);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 20u);
  n = read_at(fd->get(), buffer, 1000);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  // Descriptor -1 is never open, so the read fails with EBADF.
  auto bad = read_at(-1, buffer, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), IoError::from_errno(EBADF));
}

TEST_F(FileTest, UniqueFdOwnsItsDescriptor) {
  auto opened = open_file(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(opened.has_value());
  const int raw = opened->get();
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  // The FD_CLOEXEC flag shows that open_file sets close-on-exec on what it opens.
  EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);  // opened close-on-exec
  UniqueFd moved = std::move(*opened);
  EXPECT_FALSE(opened->is_open());
  EXPECT_EQ(moved.get(), raw);
  moved.reset();
  // fcntl on a closed descriptor returns -1 with errno EBADF, which is how the close is observed.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed once dropped
  EXPECT_EQ(errno, EBADF);

  auto again = open_file(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(again.has_value());
  // release hands the descriptor back without closing it, so the reset that follows leaves it open
  // and the test closes it by hand.
  const int kept = again->release();
  again->reset();
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);  // released: still open
  ::close(kept);
}

TEST_F(FileTest, WriteAllReportsAFailingDescriptor) {
  auto fd = open_file(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.has_value());
  auto written = write_all(fd->get(), pattern_bytes(4));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), IoError::from_errno(EBADF));  // a directory opened read-only
}

TEST_F(FileTest, ReadFileStopsAtItsLimit) {
  const fs::path path = dir_ / "f";
  const Bytes bytes = pattern_bytes(200000);
  ASSERT_TRUE(write_new_file(path, bytes, 0644).has_value());
  // Below, at and above the size, and across the growth of an unsized read.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{70000}, size_t{199999}, size_t{200000}, size_t{200001}}) {
    auto read = read_file(path, limit);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(limit, bytes.size()))))
        << limit;
  }
  auto fd = open_file("/dev/zero", O_RDONLY);  // endless, not a regular file
  ASSERT_TRUE(fd.has_value());
  // /dev/zero never ends, so only the limit stops this read, which returns exactly 100000 zero
  // bytes.
  auto zeros = read_all(fd->get(), 100000);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(*zeros, Bytes(100000, 0));
}

TEST_F(FileTest, WriteNewFileNeverReplacesNorFollows) {
  const fs::path path = dir_ / "new";
  const Bytes bytes = pattern_bytes(10);
  ASSERT_TRUE(write_new_file(path, bytes, 0600).has_value());
  EXPECT_EQ(read_file(path).value(), bytes);
  // The mode argument decides the permission bits: 0600 gives owner read and write only.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An existing file, or a link (even a dangling one), is left as it is.
  fs::create_symlink(dir_ / "target", dir_ / "link");
  for (const fs::path& taken : {path, dir_ / "link"}) {
    // Both the existing file and the dangling link fail with EEXIST and created false, and the
    // link's target is never made.
    auto again = write_new_file(taken, pattern_bytes(3), 0644);
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(again.error().created);
    EXPECT_EQ(again.error().error, IoError::from_errno(EEXIST)) << taken;
  }
  EXPECT_EQ(read_file(path).value(), bytes);
  EXPECT_FALSE(fs::exists(dir_ / "target"));

  // A missing parent folder fails with ENOENT, and nothing is reported as created.
  auto nowhere = write_new_file(dir_ / "absent" / "f", bytes, 0644);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_FALSE(nowhere.error().created);
  EXPECT_EQ(nowhere.error().error, IoError::from_errno(ENOENT));
}

}  // namespace
}  // namespace common
