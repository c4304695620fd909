/*
 * Builds test QRA archives from fixed or caller-given records, and snapshots a directory tree as
 * sorted strings. build_fixture_qra moves each fixture body into a QraStreamWriter, while
 * write_archive passes spans of caller-owned bodies; both then finish the writer. A failed
 * ASSERT_TRUE returns from the helper early, so callers should check for fatal failures.
 */
#include "tools_testing.h"

#include <algorithm>
#include <system_error>

#include <gtest/gtest.h>

#include "common/file.h"
#include "dat/archive.h"
#include "manifest/manifest.h"

namespace tools_testing {

namespace fs = std::filesystem;

std::vector<Record> fixture_records() {
  const std::vector<uint8_t> model_a = bytes_of("model-a-bytes-XXXXXX");
  return {
      {"eor/portal", 0x0E000002, bytes_of("chargen-stub")},
      {"eor/portal", 0x01000827, model_a},
      {"eor/portal", 0x01000828, model_a},  // a separate copy of the same bytes
      {"eor/cell", 0xA9B4FFFF, bytes_of("cell-a9b4-terrain")},
      {"eor/cell", 0xA9B4FFFE, bytes_of("cell-a9b4-info")},
      {"eor/cell", 0xA8B3FFFF, bytes_of("cell-a8b3-terrain")},
      {"eor/cell", 0x0000FFFF, bytes_of("cell-far")},
  };
}

void build_fixture_qra(const fs::path& path) {
  auto writer = dat::QraStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << "create fixture QRA: " << writer.error().debug_string();
  for (Record& record : fixture_records()) {
    // The records come from a temporary vector, so each body can be moved into the writer.
    auto added = writer->add(record.ns, record.file_id, 0, std::move(record.body));
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  }
  // finish consumes the writer, so it must come after every add.
  auto finished = std::move(*writer).finish();
  ASSERT_TRUE(finished.has_value()) << "finalize fixture QRA: " << finished.error().debug_string();
}

void write_archive(const fs::path& path, const std::vector<Record>& records) {
  auto writer = dat::QraStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << "create archive: " << writer.error().debug_string();
  for (const Record& record : records) {
    auto added = writer->add(record.ns, record.file_id, 0, std::span<const uint8_t>(record.body));
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  }
  auto finished = std::move(*writer).finish();
  ASSERT_TRUE(finished.has_value()) << "finish archive: " << finished.error().debug_string();
}

std::vector<std::string> tree_snapshot(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // Passing ec makes walk errors end the loop instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), root);
    if (it->is_symlink()) {
      // A link is listed by its target text, not followed.
      out.push_back(rel.string() + " L " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.push_back(rel.string() + " D");
    } else {
      auto bytes = common::read_file(it->path());
      out.push_back(rel.string() + " F " +
                    (bytes ? std::to_string(bytes->size()) + ":" + manifest::sha256_hex(*bytes) : "?"));
    }
  }
  // A walk error becomes an entry, so a failed walk never matches a clean snapshot.
  if (ec) out.push_back("<walk error " + ec.message() + ">");
  // Sorting removes the dependence on iteration order, so snapshots compare with ==.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tools_testing
