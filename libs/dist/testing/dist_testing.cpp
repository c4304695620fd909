/*
 * Test helpers that wrap the fixture archive writers with gtest assertions and take a sortable
 * snapshot of a directory tree. The assertions return only from the helper itself, so callers must
 * check for fatal failure. Two snapshots compare equal when the trees hold the same relative
 * paths, link targets and file contents.
 */
#include "dist_testing.h"

#include <algorithm>
#include <system_error>

#include <gtest/gtest.h>

#include "common/file.h"
#include "manifest/manifest.h"

namespace dist_testing {

namespace fs = std::filesystem;

void build_fixture_qra(const fs::path& path) {
  auto written = dat_testing::write_fixture_archive(path);
  ASSERT_TRUE(written.has_value()) << "write fixture QRA: " << written.error().debug_string();
}

void write_archive(const fs::path& path, const std::vector<Record>& records) {
  auto written = dat_testing::write_archive(path, records);
  ASSERT_TRUE(written.has_value()) << "write archive: " << written.error().debug_string();
}

std::vector<std::string> tree_snapshot(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Paths are relative, so two different roots with the same contents give equal snapshots.
    const fs::path rel = fs::relative(it->path(), root);
    // The link check comes before the directory check, so a link to a directory is listed as a
    // link and its target is not walked.
    if (it->is_symlink()) {
      out.push_back(rel.string() + " L " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.push_back(rel.string() + " D");
    } else {
      // An unreadable file is listed with "?" instead of a size and hash, so the snapshot still
      // completes.
      auto bytes = common::read_file(it->path());
      out.push_back(rel.string() + " F " +
                    (bytes ? std::to_string(bytes->size()) + ":" + manifest::sha256_hex(*bytes) : "?"));
    }
  }
  // A walk error ends the walk and is added as an entry, so a comparison shows it instead of
  // silently passing.
  if (ec) out.push_back("<walk error " + ec.message() + ">");
  // Sorting removes any dependence on the order the directory walk visits entries.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace dist_testing
