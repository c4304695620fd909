// The boot pack: neighbourhood, keep set and the boot archive.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "dat/archive.h"
#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"
#include "dat_testing/asset_encoders.h"
#include "manifest/manifest.h"
#include "dist_testing.h"

namespace {

namespace fs = std::filesystem;
using dist_testing::bytes_of;
using dist_testing::TempDir;

// Each spawn's neighbourhood is the landblocks within one step of its high byte and its low byte,
// listed in ascending order. At a byte of 0x00 or 0xFF the missing side is dropped rather than
// wrapped. So 0x0000 gives four cells and 0x8000 gives six.
TEST(Neighbourhood, ThreeByThreeWithoutWrapAround) {
  struct Case {
    uint32_t spawn;
    std::vector<uint32_t> cells;
  };
  const Case cases[] = {
      {0xA9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
      {0x0000, {0x0000, 0x0001, 0x0100, 0x0101}},
      {0xFFFF, {0xFEFE, 0xFEFF, 0xFFFE, 0xFFFF}},
      {0x00FF, {0x00FE, 0x00FF, 0x01FE, 0x01FF}},
      {0x8000, {0x7F00, 0x7F01, 0x8000, 0x8001, 0x8100, 0x8101}},          // bottom edge
      {0xFF10, {0xFE0F, 0xFE10, 0xFE11, 0xFF0F, 0xFF10, 0xFF11}},          // right edge
      // Bits above the low 16 are ignored.
      {0x1234A9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
      {0xFFFF0000, {0x0000, 0x0001, 0x0100, 0x0101}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dist::spawn_neighborhood_cells(c.spawn), c.cells) << std::hex << c.spawn;
  }
}

// insert_or_assign means a repeated key keeps its last body.
dist::InputBundle bundle_of(std::vector<std::tuple<std::string, uint32_t, std::vector<uint8_t>>> records) {
  dist::InputBundle bundle;
  for (auto& [ns, id, body] : records) bundle.records.insert_or_assign(dist::RecordKey{ns, id}, std::move(body));
  return bundle;
}

// Even with an empty bundle, the keep set holds six fixed portal ids plus two ids per
// neighbourhood landblock lb: (lb << 16) | 0xFFFF and | 0xFFFE. For lb 0x0101 these are 0x0101FFFF
// and 0x0101FFFE.
TEST(KeepSet, EssentialsAndNeighbourhoodCellsAreKeptWhetherPresentOrNot) {
  const dist::InputBundle empty;
  const dist::KeepSet keep = dist::compute_boot_keep_set(empty, 0x0000);
  dist::KeepSet expected;
  for (uint32_t id : {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u, 0x4D4F544Bu}) {
    expected.insert({"eor/portal", id});
  }
  for (uint32_t lb : {0x0000u, 0x0001u, 0x0100u, 0x0101u}) {
    expected.insert({"eor/cell", (lb << 16) | 0xFFFF});
    expected.insert({"eor/cell", (lb << 16) | 0xFFFE});
  }
  EXPECT_EQ(keep, expected);
  // 0xABCD0000 reduces to 0x0000 in its low 16 bits, so the same set is expected.
  EXPECT_EQ(dist::compute_boot_keep_set(empty, 0xABCD0000), expected) << "high bits must be ignored";
}

// A landblock whose info places a setup model (two graphics-object parts that
// share a surface) and a building; the models' surfaces, surface textures,
// textures and palettes are in the bundle, plus records nothing refers to.
struct ModelWorld {
  // The input bundle the boot pack is built from.
  dist::InputBundle bundle;
  // The keys the boot pack should cover, as "ns:0xID" in ascending key order.
  std::vector<std::string> expected_covers;
};

// The walk runs from the landblock info to the setup, its two parts, their surfaces, the surface
// texture, its last texture and that texture's palette. The building leads to its model and a
// surface that is absent. Not covered: 0xB0B0FFFF (outside the neighbourhood of 0xA9B4),
// 0x06000001 (not the last texture), 0x01000099 (placed nowhere), the eor/local record (another
// namespace), and the absent ids. 0xA8B3FFFE lies one step down in both bytes, so it is covered
// though it decodes as nothing.
ModelWorld build_model_world() {
  constexpr uint32_t kSetup = 0x02000001;
  constexpr uint32_t kPartA = 0x01000001, kPartB = 0x01000002, kBuilding = 0x01000010;
  constexpr uint32_t kSurfaceTex = 0x08000001, kSurfaceColour = 0x08000002, kSurfaceMissing = 0x08000003;
  constexpr uint32_t kSurfTexture = 0x05000001, kTextureFirst = 0x06000001, kTextureLast = 0x06000002;
  constexpr uint32_t kPalette = 0x04000001, kTexturePalette = 0x04000002;

  dat::LandblockInfo info;
  info.id = 0xA9B4FFFE;
  dat::Stab stab;
  stab.id = kSetup;
  info.objects.push_back(stab);
  dat::BuildInfo building;
  building.model_id = kBuilding;
  info.buildings.push_back(building);

  dat::SetupModel setup;
  setup.id = kSetup;
  setup.parts = {kPartA, kPartB};

  dat::Surface textured;
  textured.surface_type = 2;
  textured.texture_refs = dat::TextureRefs{kSurfTexture, kPalette};
  dat::Surface coloured;
  coloured.surface_type = 1;
  coloured.color_value = 0xFF00FF00;

  dat::SurfaceTexture surf_texture;
  surf_texture.id = kSurfTexture;
  surf_texture.textures = {kTextureFirst, kTextureLast};

  // The texture names kTexturePalette, which the bundle leaves out, so it can be kept without
  // being packed.
  const dat::Texture texture = dat_testing::small_paletted_texture(kTextureLast, kTexturePalette);

  const std::vector<uint32_t> surfaces_a = {kSurfaceTex};
  const std::vector<uint32_t> surfaces_b = {kSurfaceTex, kSurfaceColour};
  const std::vector<uint32_t> surfaces_building = {kSurfaceMissing};

  ModelWorld world;
  world.bundle = bundle_of({
      {"eor/cell", 0xA9B4FFFE, dat_testing::encode_landblock_info(info)},
      {"eor/cell", 0xA9B4FFFF, bytes_of("terrain")},
      {"eor/cell", 0xA8B3FFFE, bytes_of("not a landblock info")},  // kept, walks nothing
      {"eor/cell", 0xB0B0FFFF, bytes_of("far terrain")},
      {"eor/portal", kSetup, dat_testing::encode_setup_model(setup)},
      {"eor/portal", kPartA, dat_testing::encode_gfx_obj(surfaces_a)},
      {"eor/portal", kPartB, dat_testing::encode_gfx_obj(surfaces_b, 12)},
      {"eor/portal", kBuilding, dat_testing::encode_gfx_obj(surfaces_building)},
      {"eor/portal", kSurfaceTex, dat_testing::encode_surface(textured)},
      {"eor/portal", kSurfaceColour, dat_testing::encode_surface(coloured)},
      {"eor/portal", kSurfTexture, dat_testing::encode_surface_texture(surf_texture)},
      {"eor/portal", kTextureFirst, bytes_of("first texture: never walked")},
      {"eor/portal", kTextureLast, dat_testing::encode_texture(texture)},
      {"eor/portal", kPalette, bytes_of("palette")},
      // kTexturePalette is named but absent: kept, yet nothing to pack.
      {"eor/portal", 0x01000099, dat_testing::encode_gfx_obj(surfaces_a)},  // placed nowhere
      {"eor/portal", 0x0E000002, bytes_of("chargen")},
      {"eor/local", kSetup, bytes_of("same id in another namespace")},
  });
  // These are sorted by namespace, then id, so every eor/cell key comes before every eor/portal
  // key.
  world.expected_covers = {
      "eor/cell:0xA8B3FFFE",   "eor/cell:0xA9B4FFFE",   "eor/cell:0xA9B4FFFF",   "eor/portal:0x01000001",
      "eor/portal:0x01000002", "eor/portal:0x01000010", "eor/portal:0x02000001", "eor/portal:0x04000001",
      "eor/portal:0x05000001", "eor/portal:0x06000002", "eor/portal:0x08000001", "eor/portal:0x08000002",
      "eor/portal:0x0E000002",
  };
  return world;
}

TEST(BootPack, PlacedModelsAndEverythingTheyDrawWithTravelInBundleOrder) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value());
  const ModelWorld world = build_model_world();

  // The keep set names ids whether present or not. Only present ones become covers.
  const dist::KeepSet keep = dist::compute_boot_keep_set(world.bundle, 0xA9B4);
  EXPECT_TRUE(keep.contains({"eor/portal", 0x04000002})) << "the texture's palette is kept though absent";
  EXPECT_TRUE(keep.contains({"eor/portal", 0x08000003})) << "the building's missing surface is kept";
  EXPECT_FALSE(keep.contains({"eor/portal", 0x06000001})) << "only the last texture of a surface texture";
  EXPECT_FALSE(keep.contains({"eor/portal", 0x01000099}));

  auto pack = dist::write_boot_pack(world.bundle, 0xA9B4, dir->path());
  ASSERT_TRUE(pack.has_value()) << pack.error().debug_string();
  EXPECT_EQ(pack->url, "boot.qra");
  EXPECT_EQ(pack->covers, world.expected_covers);

  const fs::path boot = dir->path() / "boot.qra";
  auto file = common::read_file(boot);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(pack->size, file->size());
  EXPECT_EQ(pack->sha256, manifest::sha256_hex(*file));

  // The archive holds exactly the covered records, with the bundle's bodies.
  auto reader = dat::QraReader::open(boot);
  ASSERT_TRUE(reader.has_value()) << reader.error().debug_string();
  ASSERT_EQ(reader->header().entry_count, world.expected_covers.size());
  std::vector<std::string> stored;
  for (uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto entry = reader->read_entry_at(i);
    ASSERT_TRUE(entry.has_value());
    auto ns = entry->namespace_id();
    ASSERT_TRUE(ns.has_value());
    stored.push_back(manifest::format_shard_key(ns->as_str(), entry->file_id));
    auto body = reader->get_file_in_namespace(ns->as_str(), entry->file_id);
    ASSERT_TRUE(body.has_value());
    // The lookup uses a string_view pair taken from the archive entry instead of building a
    // RecordKey.
    const auto it = world.bundle.records.find(std::pair<std::string_view, uint32_t>(ns->as_str(), entry->file_id));
    ASSERT_NE(it, world.bundle.records.end());
    EXPECT_EQ(*body, it->second) << stored.back();
  }
  EXPECT_EQ(stored, world.expected_covers);
}

// Neither record is an essential id or in the neighbourhood of 0xA9B4, so nothing is covered. A
// header-only archive is still written, and its size is checked against a fixed byte count.
TEST(BootPack, NothingKeptStillWritesAValidEmptyArchive) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value());
  const dist::InputBundle bundle = bundle_of({{"eor/portal", 0x01000827, bytes_of("model")},
                                               {"eor/cell", 0x0000FFFF, bytes_of("far")}});
  auto pack = dist::write_boot_pack(bundle, 0xA9B4, dir->path());
  ASSERT_TRUE(pack.has_value()) << pack.error().debug_string();
  EXPECT_TRUE(pack->covers.empty());
  EXPECT_EQ(pack->size, 28u);
  auto file = common::read_file(dir->path() / "boot.qra");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(pack->sha256, manifest::sha256_hex(*file));
  auto reader = dat::QraReader::open(dir->path() / "boot.qra");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->header().entry_count, 0u);
}

// A directory at boot.qra makes the writer's create fail. The error must be QraWrite, carry that
// path, and repeat the writer's own message unchanged.
TEST(BootPack, UnwritableBootPathIsQraWriteWithThePath) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value());
  // A directory where boot.qra should go.
  fs::create_directory(dir->path() / "boot.qra");
  const dist::InputBundle bundle;
  auto pack = dist::write_boot_pack(bundle, 0xA9B4, dir->path());
  ASSERT_FALSE(pack.has_value());
  EXPECT_EQ(pack.error().kind(), dist::ToolError::Kind::QraWrite);
  EXPECT_EQ(pack.error().path(), dir->path() / "boot.qra");
  auto direct = dat::QraStreamWriter::create(dir->path() / "boot.qra");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(pack.error().text(), direct.error().to_string());
}

}  // namespace
