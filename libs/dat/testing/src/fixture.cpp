/*
 * Turns the constexpr fixture table into owned records and streams a list of records into a
 * QraStreamWriter one at a time, returning the first error met.
 */
#include "dat_testing/fixture.h"

#include <utility>

#include "dat/archive.h"

namespace dat_testing {

std::vector<ArchiveRecord> fixture_archive_records() {
  std::vector<ArchiveRecord> records;
  for (const FixtureRecord& r : kFixtureRecords) {
    records.push_back({std::string(r.ns), r.file_id, std::vector<uint8_t>(r.body.begin(), r.body.end())});
  }
  return records;
}

dat::DatResult<void> write_archive(const std::filesystem::path& path, std::span<const ArchiveRecord> records) {
  auto writer = dat::QraStreamWriter::create(path);
  if (!writer) return std::unexpected(writer.error());
  for (const ArchiveRecord& r : records) {
    // Each record is added with type id 0. The first failed add ends the loop and returns its
    // error, so finish is never reached.
    if (auto added = writer->add(r.ns, r.file_id, 0, std::span<const uint8_t>(r.body)); !added) return added;
  }
  // Finish is called on the moved writer, so the writer cannot be used after this.
  return std::move(*writer).finish();
}

dat::DatResult<void> write_fixture_archive(const std::filesystem::path& path) {
  return write_archive(path, fixture_archive_records());
}

}  // namespace dat_testing
