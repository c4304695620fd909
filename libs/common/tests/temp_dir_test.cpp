// The tests' temporary directory: it is removed with its contents exactly
// once, by whoever owns it last.
#include "common_testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

namespace common_testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, RemovedWithItsContentsByItsLastOwner) {
  fs::path path;
  {
    std::optional<TempDir> last;
    {
      TempDir first;
      path = first.path();
      ASSERT_TRUE(fs::is_directory(path));
      fs::create_directories(first / "a" / "b");
      std::ofstream(first / "a" / "b" / "file") << "contents";
      // Moving into the optional leaves first with an empty path, so its destructor at the end of
      // this block removes nothing.
      last.emplace(std::move(first));
      EXPECT_TRUE(first.path().empty());
    }
    EXPECT_TRUE(fs::exists(path / "a" / "b" / "file")) << "the moved-from owner must not remove it";
    EXPECT_EQ(last->path(), path);
    TempDir other;
    const fs::path other_path = other.path();
    EXPECT_NE(other_path, path);
    *last = std::move(other);
    EXPECT_FALSE(fs::exists(path)) << "assigning over an owner removes what it held";
    EXPECT_EQ(last->path(), other_path);
    path = other_path;
  }
  // Leaving the outer block destroys last, which removes the second folder too.
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, CreateNamesTheFolderAndReportsWhyItFailed) {
  TempDir parent;
  auto made = TempDir::create("named", parent.path());
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_EQ(made->path().parent_path(), parent.path());
  // rfind starting at position 0 can only match at the start, so this checks that the name begins
  // with "named-".
  EXPECT_EQ(made->path().filename().string().rfind("named-", 0), 0u) << made->path();

  // Creating under a parent that does not exist fails with ENOENT from mkdtemp.
  auto missing = TempDir::create("named", parent / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), common::IoError::from_errno(ENOENT));
}

}  // namespace
}  // namespace common_testing
