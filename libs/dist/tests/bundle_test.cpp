// The input stage: archive and DAT input into the bundle, and BundleSource.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "dat/archive.h"
#include "dat/database.h"
#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"
#include "dat_testing/archive_layout.h"
#include "dat_testing/dat_writer.h"
#include "dist_testing.h"

namespace {

namespace fs = std::filesystem;
using dist_testing::bytes_of;
using dist_testing::Record;
using dist_testing::TempDir;
using dist_testing::write_bytes;
namespace qra_at = dat_testing::qra_at;

// Reading the bundle fails validation naming the record (`named`) with the
// error reading it directly gave.
void expect_unreadable_record(const dist::DatShardOptions& options, const std::string& named,
                              const dat::DatError& direct) {
  // Only the failure matters here, so a successful read stops the test before the error is
  // inspected.
  auto bundle = dist::read_input_bundle(options);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error().kind(), dist::ToolError::Kind::Validation);
  // The expected message embeds the DatError the caller got by reading the record itself, so this
  // holds only if the bundle passes that read error through unchanged behind the "read <name>: "
  // prefix.
  EXPECT_EQ(bundle.error().message(), "read " + named + ": " + direct.to_string());
}

// Keys are copied in the map's own iteration order, so comparing the result with a vector checks
// both which records are present and the order the bundle keeps them in.
std::vector<std::pair<std::string, uint32_t>> keys_of(const dist::RecordMap& records) {
  std::vector<std::pair<std::string, uint32_t>> keys;
  for (const auto& [key, body] : records) keys.push_back(key);
  return keys;
}

TEST(InputBundle, FixtureArchiveLoadsEveryRecordInNamespaceThenIdOrder) {
  TempDir dir;
  const fs::path fixture = dir.path() / "fixture.qra";
  ASSERT_NO_FATAL_FAILURE(dist_testing::build_fixture_qra(fixture));

  dist::DatShardOptions options;
  options.input = fixture;
  auto bundle = dist::read_input_bundle(options);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug_string();

  // Namespaces sort before ids: every eor/cell key precedes every eor/portal key, and within
  // eor/cell 0xA9B4FFFE comes before 0xA9B4FFFF because ids compare as plain numbers.
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"eor/cell", 0x0000FFFF},   {"eor/cell", 0xA8B3FFFF},   {"eor/cell", 0xA9B4FFFE},
      {"eor/cell", 0xA9B4FFFF},   {"eor/portal", 0x01000827}, {"eor/portal", 0x01000828},
      {"eor/portal", 0x0E000002},
  };
  EXPECT_EQ(keys_of(bundle->records), expected);
  // Beyond order, each fixture record must come back with its exact body under its namespace and
  // id.
  for (const Record& record : dist_testing::fixture_records()) {
    const auto it = bundle->records.find(std::pair<std::string_view, uint32_t>(record.ns, record.file_id));
    ASSERT_NE(it, bundle->records.end()) << record.ns << " " << record.file_id;
    EXPECT_EQ(it->second, record.body);
  }
  // An archive carries no DAT iteration numbers, so all three stay zero.
  EXPECT_EQ(bundle->portal_dat_iteration, 0u);
  EXPECT_EQ(bundle->cell_dat_iteration, 0u);
  EXPECT_EQ(bundle->local_dat_iteration, 0u);
}

TEST(InputBundle, ArchiveWinsOverDatPathsThatNeedNotExist) {
  TempDir dir;
  const fs::path archive = dir.path() / "in.qra";
  ASSERT_NO_FATAL_FAILURE(dist_testing::write_archive(archive, {{"eor/local", 7, bytes_of("x")}}));

  dist::DatShardOptions options;
  options.input = archive;
  // These DAT paths name files that were never created; the read succeeding shows that, when an
  // archive is given, they are not opened at all.
  options.eor_portal = dir.path() / "no-such-portal.dat";
  options.eor_cell = dir.path() / "no-such-cell.dat";
  auto bundle = dist::read_input_bundle(options);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug_string();
  EXPECT_EQ(keys_of(bundle->records), (std::vector<std::pair<std::string, uint32_t>>{{"eor/local", 7}}));
}

TEST(InputBundle, WithoutArchiveOrPortalDatIsRejectedBeforeOpeningAnything) {
  TempDir dir;
  dist::DatShardOptions options;
  options.eor_cell = dir.path() / "cell.dat";  // neither exists nor is looked at
  options.eor_local = dir.path() / "local.dat";
  // Both entry points get the same options, so each must reject a missing portal DAT on its own,
  // with the identical message, before touching the cell or local paths.
  for (auto* read : {&dist::read_input_bundle, &dist::read_from_canonical_dats}) {
    auto bundle = read(options);
    ASSERT_FALSE(bundle.has_value());
    EXPECT_EQ(bundle.error().kind(), dist::ToolError::Kind::Validation);
    EXPECT_EQ(bundle.error().debug_string(), "Validation(\"--eor-portal or --input required\")");
  }
}

TEST(InputBundle, UnopenableArchiveIsDatOpenWithTheGivenPath) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.qra";
  const fs::path not_archive = dir.path() / "not-an-archive.qra";
  ASSERT_NO_FATAL_FAILURE(write_bytes(not_archive, std::vector<uint8_t>(64, 0x5A)));

  // One path does not exist and the other holds 64 bytes of filler; both must fail as DatOpen
  // carrying the given path, with the archive reader's own error as the text.
  for (const fs::path& path : {missing, not_archive}) {
    SCOPED_TRACE(path.string());
    dist::DatShardOptions options;
    options.input = path;
    auto bundle = dist::read_input_bundle(options);
    ASSERT_FALSE(bundle.has_value());
    ASSERT_EQ(bundle.error().kind(), dist::ToolError::Kind::DatOpen);
    EXPECT_EQ(bundle.error().path(), path);
    auto direct = dat::QraReader::open(path);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(bundle.error().text(), direct.error().to_string());
    EXPECT_EQ(bundle.error().message(), path.string() + ": " + direct.error().to_string());
  }
  dist::DatShardOptions options;
  options.input = not_archive;
  // The filler file in particular fails the archive's magic check, and that reader message is
  // passed through verbatim.
  EXPECT_EQ(dist::read_input_bundle(options).error().text(), "Invalid magic for format: QRA");
}

TEST(InputBundle, EmptyArchiveGivesEmptyBundle) {
  TempDir dir;
  const fs::path archive = dir.path() / "empty.qra";
  ASSERT_NO_FATAL_FAILURE(dist_testing::write_archive(archive, {}));
  dist::DatShardOptions options;
  options.input = archive;
  auto bundle = dist::read_input_bundle(options);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug_string();
  EXPECT_TRUE(bundle->records.empty());
}

TEST(InputBundle, EntriesCarryingTheMarkerBitAreLeftOut) {
  TempDir dir;
  const fs::path archive = dir.path() / "marked.qra";
  ASSERT_NO_FATAL_FAILURE(dist_testing::write_archive(
      archive, {{"eor/portal", 1, bytes_of("one")}, {"eor/portal", 2, bytes_of("two")}, {"eor/portal", 3, bytes_of("three")}}));

  // Set flags bit 2 on the index record of id 2 (index position 1).
  uint64_t flags_offset = 0;
  {
    auto reader = dat::QraReader::open(archive);
    ASSERT_TRUE(reader.has_value()) << reader.error().debug_string();
    // The entry at index position 1 is checked to be id 2 before its offset is used, so the flag
    // lands on the intended record.
    auto entry = reader->read_entry_at(1);
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(entry->file_id, 2u);
    // The byte to patch lies at the start of the index, plus one fixed-size entry to skip id 1,
    // plus the flags field's offset within an entry.
    flags_offset = reader->header().index_offset + dat::QraEntry::kSize * 1 + qra_at::kEntryFlags;
  }
  auto bytes = common::read_file(archive);
  ASSERT_TRUE(bytes.has_value());
  (*bytes)[flags_offset] |= dat::QraEntry::kFlagMarker;
  ASSERT_NO_FATAL_FAILURE(write_bytes(archive, *bytes));

  auto reader = dat::QraReader::open(archive);
  ASSERT_TRUE(reader.has_value());
  // The direct lookup still returns the body, so leaving the record out is the bundle's decision
  // based on the flag, not a read failure.
  ASSERT_TRUE(reader->get_file_in_namespace("eor/portal", 2).has_value()) << "the body itself stays readable";

  dist::DatShardOptions options;
  options.input = archive;
  auto bundle = dist::read_input_bundle(options);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug_string();
  // Ids 1 and 3 keep their order around the left-out id 2.
  EXPECT_EQ(keys_of(bundle->records),
            (std::vector<std::pair<std::string, uint32_t>>{{"eor/portal", 1}, {"eor/portal", 3}}));
}

TEST(InputBundle, ArchiveBodyThatCannotBeReadNamesTheRecord) {
  TempDir dir;
  const fs::path archive = dir.path() / "cut.qra";
  ASSERT_NO_FATAL_FAILURE(dist_testing::write_archive(archive, {{"eor/portal", 0x1000827, bytes_of("body-bytes")}}));
  // Point the body offset beyond the end of the file.
  uint64_t offset_field = 0;
  {
    auto reader = dat::QraReader::open(archive);
    ASSERT_TRUE(reader.has_value());
    // Only one record is written, so its index entry sits right at the index offset and no entry
    // size needs adding.
    offset_field = reader->header().index_offset + qra_at::kEntryBodyOffset;
  }
  auto bytes = common::read_file(archive);
  ASSERT_TRUE(bytes.has_value());
  (*bytes)[offset_field + 3] = 0x7F;
  ASSERT_NO_FATAL_FAILURE(write_bytes(archive, *bytes));
  // Reopening after the patch must still succeed: the damage lies only in the body offset and
  // shows up when the body is read.
  auto reader = dat::QraReader::open(archive);
  ASSERT_TRUE(reader.has_value());
  auto direct = reader->get_file_in_namespace("eor/portal", 0x1000827);
  ASSERT_FALSE(direct.has_value());

  dist::DatShardOptions options;
  options.input = archive;
  // The record is named by its namespace, a slash and the id in lowercase hex without leading
  // zeros, unlike BundleSource's eight-digit form.
  expect_unreadable_record(options, "eor/portal/0x1000827", direct.error());
}

TEST(BundleSource, ServesCopiesAndNamesMissingKeysWithEightDigits) {
  dist::RecordMap records;
  records.emplace(dist::RecordKey{"eor/portal", 0x0E000002}, bytes_of("chargen-stub"));
  records.emplace(dist::RecordKey{"eor/cell", 0xA9B4FFFF}, bytes_of("terrain"));
  // The source is built over the map; the checks below use the map afterwards to show that lookups
  // leave it unchanged.
  const dist::BundleSource source(records);

  auto found = source.get_file_by_key({"eor/portal", 0x0E000002});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, bytes_of("chargen-stub"));
  // A separate copy: changing it leaves the bundle alone.
  (*found)[0] = 'X';
  // The bundle still holds the original body after the returned vector was changed, so
  // get_file_by_key hands out its own copy.
  EXPECT_EQ(records.find(std::pair<std::string_view, uint32_t>("eor/portal", 0x0E000002))->second,
            bytes_of("chargen-stub"));

  struct Case {
    dat::ResourceKey key;
    const char* text;
  };
  // Missing keys are reported as DatError Other with the namespace, a colon and the id as eight
  // upper-case hex digits: id 0 prints as 0x00000000 and 0x0000FFFF keeps its leading zeros.
  const Case cases[] = {
      {{"eor/local", 0x0E000002}, "Other error: BundleSource: missing eor/local:0x0E000002"},
      {{"eor/cell", 0x0000FFFF}, "Other error: BundleSource: missing eor/cell:0x0000FFFF"},
      {{"eor/portal", 0}, "Other error: BundleSource: missing eor/portal:0x00000000"},
      // Same id, other namespace; and a label that is a prefix of a present one.
      {{"eor/cel", 0xA9B4FFFF}, "Other error: BundleSource: missing eor/cel:0xA9B4FFFF"},
  };
  for (const Case& c : cases) {
    auto missing = source.get_file_by_key(c.key);
    ASSERT_FALSE(missing.has_value()) << c.text;
    EXPECT_EQ(missing.error().kind(), dat::DatError::Kind::Other);
    EXPECT_EQ(missing.error().to_string(), c.text);
  }
}

// ---- canonical DAT input ----

struct DatSet {
  std::vector<Record> records;  // what the DATs hold, with their namespaces
  // Where write_dat_set wrote each DAT; tests pass these as the options' eor_* paths.
  fs::path portal, cell, local;
};

// Portal, cell and local DATs sharing one file id across namespaces, some
// records stored compressed, one empty.
void write_dat_set(const fs::path& dir, DatSet& set) {
  // Each DAT gets its own master map id, and the bundle reports these as the portal, cell and
  // local iterations (0x11, 0x22 and 0x33 below).
  dat_testing::DatWriter portal(256), cell(512), local(256);
  portal.set_master_map_id(0x11);
  cell.set_master_map_id(0x22);
  local.set_master_map_id(0x33);
  // The expected record is appended before the body is moved into the writer, so the copy is taken
  // while the body is still intact; swapping the two calls would record empty bodies.
  const auto add = [&](dat_testing::DatWriter& w, const char* ns, uint32_t id, std::vector<uint8_t> body, bool compress) {
    set.records.push_back({ns, id, body});
    w.add(id, std::move(body), compress);
  };
  add(portal, "eor/portal", 0x0E000002, bytes_of("chargen-stub"), false);
  add(portal, "eor/portal", 0x01000827, std::vector<uint8_t>(3000, 'm'), true);
  add(portal, "eor/portal", 0x01000828, std::vector<uint8_t>(3000, 'm'), false);
  // An empty body must survive the round trip as an empty record rather than being dropped.
  add(portal, "eor/portal", 0x06000001, {}, false);
  for (uint32_t i = 0; i < 130; ++i) {  // enough for an inner directory node
    // Every other surface is stored compressed, so both storage forms mix in one directory; with
    // the four records above, the portal DAT holds 4 + 130 = 134 records.
    add(portal, "eor/portal", 0x08000000 + i * 3, bytes_of("surface-" + std::to_string(i)), i % 2 == 0);
  }
  add(cell, "eor/cell", 0xA9B4FFFF, bytes_of("cell-a9b4-terrain"), false);
  add(cell, "eor/cell", 0xA9B4FFFE, bytes_of("cell-a9b4-info"), true);
  // The cell DAT reuses the portal's id 0x0E000002, and the local DAT reuses it again; all of them
  // survive only if the bundle keys records by namespace as well as id.
  add(cell, "eor/cell", 0x0E000002, bytes_of("same id, other namespace"), false);
  add(local, "eor/local", 0x0E000002, bytes_of("local-table"), false);
  set.portal = dir / "portal.dat";
  set.cell = dir / "cell.dat";
  set.local = dir / "local.dat";
  // An ASSERT inside this void helper only returns from the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test too.
  ASSERT_TRUE(portal.write_to(set.portal));
  ASSERT_TRUE(cell.write_to(set.cell));
  ASSERT_TRUE(local.write_to(set.local));
}

TEST(DatInput, ThreeDatsGiveEveryRecordUnderItsLabelWithIterations) {
  TempDir dir;
  DatSet set;
  ASSERT_NO_FATAL_FAILURE(write_dat_set(dir.path(), set));

  dist::DatShardOptions options;
  options.eor_portal = set.portal;
  options.eor_cell = set.cell;
  options.eor_local = set.local;
  auto bundle = dist::read_input_bundle(options);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug_string();
  // Each iteration comes from the master map id of the matching DAT.
  EXPECT_EQ(bundle->portal_dat_iteration, 0x11u);
  EXPECT_EQ(bundle->cell_dat_iteration, 0x22u);
  EXPECT_EQ(bundle->local_dat_iteration, 0x33u);

  dist::RecordMap expected;
  for (const Record& r : set.records) expected.emplace(dist::RecordKey{r.ns, r.file_id}, r.body);
  EXPECT_EQ(keys_of(bundle->records), keys_of(expected));
  // Comparing whole maps checks the bodies as well, so the compressed 3000-byte body, the
  // compressed surfaces and the empty body must all equal what was added.
  EXPECT_TRUE(bundle->records == expected) << "bodies must come back decompressed and unchanged";
}

TEST(DatInput, PortalOnlyLeavesOtherIterationsZero) {
  TempDir dir;
  DatSet set;
  ASSERT_NO_FATAL_FAILURE(write_dat_set(dir.path(), set));
  dist::DatShardOptions options;
  options.eor_portal = set.portal;
  // read_from_canonical_dats is called directly, and with only the portal DAT set, the cell and
  // local iterations keep their zero default.
  auto bundle = dist::read_from_canonical_dats(options);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug_string();
  EXPECT_EQ(bundle->portal_dat_iteration, 0x11u);
  EXPECT_EQ(bundle->cell_dat_iteration, 0u);
  EXPECT_EQ(bundle->local_dat_iteration, 0u);
  for (const auto& [key, body] : bundle->records) EXPECT_EQ(key.first, "eor/portal");
  // 134 is the portal DAT's full count: four named records plus 130 surfaces.
  EXPECT_EQ(bundle->records.size(), 134u);
}

TEST(DatInput, EmptyDirectoryAddsNothingButSetsTheIteration) {
  TempDir dir;
  DatSet set;
  ASSERT_NO_FATAL_FAILURE(write_dat_set(dir.path(), set));
  dat_testing::DatWriter empty(256);
  empty.set_master_map_id(99);
  ASSERT_TRUE(empty.write_to(dir.path() / "empty.dat"));
  dist::DatShardOptions options;
  options.eor_portal = set.portal;
  // The empty DAT, read as the local input, gives iteration 99 while the count stays at the
  // portal's 134, so an empty directory is accepted rather than treated as an error.
  options.eor_local = dir.path() / "empty.dat";
  auto bundle = dist::read_from_canonical_dats(options);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug_string();
  EXPECT_EQ(bundle->local_dat_iteration, 99u);
  EXPECT_EQ(bundle->records.size(), 134u);
}

TEST(DatInput, MissingCellDatIsDatOpenWithTheCellPath) {
  TempDir dir;
  DatSet set;
  ASSERT_NO_FATAL_FAILURE(write_dat_set(dir.path(), set));
  dist::DatShardOptions options;
  options.eor_portal = set.portal;
  options.eor_cell = dir.path() / "no-cell.dat";
  options.eor_local = set.local;
  auto bundle = dist::read_input_bundle(options);
  ASSERT_FALSE(bundle.has_value());
  ASSERT_EQ(bundle.error().kind(), dist::ToolError::Kind::DatOpen) << bundle.error().debug_string();
  // The error carries the cell path even though the portal DAT opened, so the report names the DAT
  // that failed.
  EXPECT_EQ(bundle.error().path(), *options.eor_cell);
  auto direct = dat::DatDatabase::open(*options.eor_cell);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(bundle.error().text(), direct.error().to_string());
  // rfind at position 0 is a prefix test: the text must start with the open failure naming the
  // cell path, followed by the system's reason.
  EXPECT_EQ(bundle.error().text().rfind("Failed to open file at " + options.eor_cell->string() + ": ", 0), 0u)
      << bundle.error().text();

  // With the cell path cleared and the portal path pointing nowhere, the failure moves to the
  // portal DAT and its path.
  options.eor_cell.reset();
  options.eor_portal = dir.path() / "no-portal.dat";
  auto no_portal = dist::read_input_bundle(options);
  ASSERT_FALSE(no_portal.has_value());
  EXPECT_EQ(no_portal.error().kind(), dist::ToolError::Kind::DatOpen);
  EXPECT_EQ(no_portal.error().path(), *options.eor_portal);
}

TEST(DatInput, UnreadableRecordIsValidationNamingNamespaceAndId) {
  TempDir dir;
  // A directory with one entry whose block chain lies beyond the end of the file.
  dat_testing::DatImage image(256);
  // The header's root offset sends the directory lookup to byte 1024, where the single-entry node
  // is placed.
  image.header().root_offset = 1024;
  // The fields are given positionally in DatFileEntry order; only the id 0x0E000002 is relied on
  // below.
  const dat::DatFileEntry entry{0, 0x0E000002, 0x00100000, 10, 0, 0};
  image.put_node(1024, {}, std::span<const dat::DatFileEntry>(&entry, 1));
  const fs::path path = dir.path() / "broken.dat";
  ASSERT_NO_FATAL_FAILURE(write_bytes(path, image.bytes()));

  auto database = dat::DatDatabase::open(path);
  // Opening succeeds because only the directory is read; the damage shows when the record's body
  // is fetched.
  ASSERT_TRUE(database.has_value()) << database.error().debug_string();
  auto direct = database->get_file(0x0E000002);
  ASSERT_FALSE(direct.has_value());

  dist::DatShardOptions options;
  options.eor_portal = path;
  // Here id 0x0E000002 appears as 0xe000002: lowercase, with the leading zero dropped.
  expect_unreadable_record(options, "eor/portal/0xe000002", direct.error());
}

}  // namespace
