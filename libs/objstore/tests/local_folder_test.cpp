// The local-folder destination: create-only and replace through temporary
// names, no hard link shared with the source or with an older file, and no
// write through a symbolic link anywhere below the root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "local_folder.h"
#include "objstore/destination.h"

namespace objstore {
namespace {

namespace fs = std::filesystem;
using common_testing::read_text;
using common_testing::write_text;
using Kind = StoreError::Kind;

struct Folder {
  common_testing::TempDir temp;
  fs::path src = temp / "src";
  fs::path root = temp / "dest";
  std::unique_ptr<Destination> dest;

  Folder() {
    fs::create_directories(src);
    auto opened = open_destination("file://" + root.string(), {});
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    else dest = std::move(*opened);
  }

  fs::path source(const std::string& name, const std::string& body) {
    write_text(src / name, body);
    return src / name;
  }

  StoreResult<PutOutcome> put(const std::string& name, const fs::path& source, PutMode mode) {
    std::optional<StoreResult<PutOutcome>> result;
    const PutFile file{name, source, mode, {}, {}};
    dest->put(std::span(&file, 1), [&](size_t, StoreResult<PutOutcome> r) { result = std::move(r); });
    return std::move(*result);
  }

  StoreResult<void> remove(const std::string& name) {
    std::optional<StoreResult<void>> result;
    dest->remove(std::span(&name, 1), [&](size_t, StoreResult<void> r) { result = std::move(r); });
    return std::move(*result);
  }

  // Every entry below `dir`, links included, as "name" or "name -> target".
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string line = e.path().lexically_relative(dir).string();
      if (e.is_symlink()) line += " -> " + fs::read_symlink(e.path()).string();
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(LocalFolder, CreateOnlyKeepsWhatExistsAndReplaceSwapsTheFileWhole) {
  Folder f;
  ASSERT_TRUE(f.dest);
  auto first = f.put("shards/ab/ab01.bin", f.source("one", "first"), PutMode::CreateOnly);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, PutOutcome::Written);
  auto again = f.put("shards/ab/ab01.bin", f.source("two", "second body"), PutMode::CreateOnly);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, PutOutcome::Exists);
  EXPECT_EQ(read_text(f.root / "shards/ab/ab01.bin"), "first");

  // A hard link to the published file elsewhere (an older copy made with
  // cp -al) keeps its bytes when the name is replaced.
  ASSERT_NO_THROW(fs::create_hard_link(f.root / "shards/ab/ab01.bin", f.temp / "kept-copy"));
  auto replaced = f.put("shards/ab/ab01.bin", f.src / "two", PutMode::Replace);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(*replaced, PutOutcome::Written);
  EXPECT_EQ(read_text(f.root / "shards/ab/ab01.bin"), "second body");
  EXPECT_EQ(read_text(f.temp / "kept-copy"), "first");

  // The published file shares no inode with its source, and no temporary is left.
  const struct stat published = stat_of(f.root / "shards/ab/ab01.bin");
  EXPECT_NE(published.st_ino, stat_of(f.src / "two").st_ino);
  EXPECT_EQ(published.st_nlink, 1u);
  EXPECT_EQ(Folder::tree(f.root), (std::vector<std::string>{"shards", "shards/ab", "shards/ab/ab01.bin"}));
}

TEST(LocalFolder, ListsRegularFilesByPrefixWithoutTemporaries) {
  Folder f;
  ASSERT_TRUE(f.dest);
  for (const char* name : {"manifest.json", "shards/aa/1.bin", "shards/ab/2.bin", "shardsx/3.bin", "releases/7/release.json"}) {
    ASSERT_TRUE(f.put(name, f.source("body", "12345"), PutMode::CreateOnly));
  }
  write_text(f.root / "shards/aa/.objstore-tmp-0123456789abcdef", "left by a killed run");
  fs::create_symlink("1.bin", f.root / "shards/aa/link.bin");
  fs::create_directories(f.root / "shards/empty");

  auto all = f.dest->list();
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(*all, (std::vector<Entry>{{"manifest.json", 5},
                                      {"releases/7/release.json", 5},
                                      {"shards/aa/1.bin", 5},
                                      {"shards/ab/2.bin", 5},
                                      {"shardsx/3.bin", 5}}));
  auto shards = f.dest->list("shards/");
  ASSERT_TRUE(shards);
  EXPECT_EQ(*shards, (std::vector<Entry>{{"shards/aa/1.bin", 5}, {"shards/ab/2.bin", 5}}));
  auto partial = f.dest->list("shards/a");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 2u);
  auto none = f.dest->list("missing/");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

TEST(LocalFolder, NeverWritesThroughASymbolicLink) {
  Folder f;
  ASSERT_TRUE(f.dest);
  const fs::path outside = f.temp / "outside";
  fs::create_directories(outside);
  write_text(outside / "victim.bin", "untouched");
  fs::create_directories(f.root / "releases");
  fs::create_symlink(outside, f.root / "shards");                               // a planted folder link
  fs::create_symlink(outside / "victim.bin", f.root / "releases/target.bin");  // a planted file link
  fs::create_symlink(outside, f.root / "releases/deeper");
  const fs::path body = f.source("body", "attacker-controlled?");

  struct Row {
    std::string name;
    PutMode mode;
    fs::path refused;  // the link the error names
  };
  const std::vector<Row> rows = {
      {"shards/ab/new.bin", PutMode::CreateOnly, f.root / "shards"},
      {"shards/victim.bin", PutMode::Replace, f.root / "shards"},
      {"releases/target.bin", PutMode::Replace, f.root / "releases/target.bin"},
      {"releases/target.bin", PutMode::CreateOnly, f.root / "releases/target.bin"},
      {"releases/deeper/x/y.bin", PutMode::CreateOnly, f.root / "releases/deeper"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto put = f.put(row.name, body, row.mode);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), Kind::LocalFs);
    EXPECT_EQ(put.error().path(), row.refused);
    EXPECT_EQ(put.error().to_string(), row.refused.string() + ": is a symbolic link; refusing to write through it");
  }
  auto listed = f.dest->list("shards/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().path(), f.root / "shards");
  auto removed = f.remove("shards/victim.bin");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().path(), f.root / "shards");

  // Nothing outside changed, and inside only the links planted are there.
  EXPECT_EQ(Folder::tree(outside), (std::vector<std::string>{"victim.bin"}));
  EXPECT_EQ(read_text(outside / "victim.bin"), "untouched");
  EXPECT_EQ(Folder::tree(f.root),
            (std::vector<std::string>{"releases", "releases/deeper -> " + outside.string(),
                                      "releases/target.bin -> " + (outside / "victim.bin").string(),
                                      "shards -> " + outside.string()}));

  // Removing a link removes the link, never what it points to.
  ASSERT_TRUE(f.remove("releases/target.bin"));
  EXPECT_EQ(read_text(outside / "victim.bin"), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / "releases/target.bin")));
}

TEST(LocalFolder, BadNamesMissingSourcesAndRemovals) {
  Folder f;
  ASSERT_TRUE(f.dest);
  const fs::path body = f.source("body", "x");
  for (const std::string name : {"../escape.bin", "/etc/passwd", "a//b", "a/./b", ""}) {
    SCOPED_TRACE(name);
    auto put = f.put(name, body, PutMode::CreateOnly);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), Kind::BadName);
    auto removed = f.remove(name);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), Kind::BadName);
  }
  EXPECT_TRUE(Folder::tree(f.root).empty());

  auto missing = f.put("a.bin", f.src / "missing", PutMode::CreateOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::LocalFs);
  EXPECT_EQ(missing.error().path(), f.src / "missing");
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  auto folder_source = f.put("a.bin", f.src, PutMode::CreateOnly);
  ASSERT_FALSE(folder_source);
  EXPECT_EQ(folder_source.error().path(), f.src);

  fs::create_directories(f.root / "dir.bin");
  auto onto_folder = f.put("dir.bin", body, PutMode::Replace);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().path(), f.root / "dir.bin");

  ASSERT_TRUE(f.put("d/e.bin", body, PutMode::CreateOnly));
  EXPECT_TRUE(f.remove("d/e.bin"));
  EXPECT_FALSE(fs::exists(f.root / "d/e.bin"));
  EXPECT_TRUE(f.remove("d/e.bin"));          // already gone
  EXPECT_TRUE(f.remove("nowhere/at/all"));   // its folder is missing too
}

TEST(LocalFolder, ARootThatIsAFileIsRefused) {
  common_testing::TempDir temp;
  write_text(temp / "file", "x");
  auto opened = open_destination((temp / "file").string(), {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Kind::LocalFs);
  EXPECT_EQ(opened.error().path(), temp / "file");
}

}  // namespace
}  // namespace objstore
