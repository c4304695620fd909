// The boot pack's explanation: the reason of every kept record over a small
// hand-built asset graph, and what the walk could not use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dist/shard/boot_pack.h"
#include "dist/error.h"
#include "dist/shard/bundle.h"
#include "dist/shard/layout_catalog.h"
#include "dist/shard/layout_flat.h"
#include "dist/progress.h"
#include "dist/shard/options.h"
#include "dist/shard/pipeline.h"
#include "dat_testing/asset_encoders.h"
#include "dist/inspect/explain.h"
#include "dist_testing.h"

namespace {

using dist_testing::bytes_of;

constexpr uint32_t kSpawn = 0x0101;  // inside the map: nine landblocks
constexpr uint32_t kSetup = 0x02000001, kGfxA = 0x01000001, kGfxB = 0x01000002;
constexpr uint32_t kChain1 = 0x02000011, kChain2 = 0x02000012, kChain3 = 0x02000013, kChain4 = 0x02000014;
constexpr uint32_t kTooDeep = 0x01000099;
constexpr uint32_t kSurface = 0x08000001, kSurfaceMissing = 0x08000099;
constexpr uint32_t kSurfTexture = 0x05000001, kTexture = 0x06000001;
constexpr uint32_t kPalette = 0x04000001, kDefaultPaletteMissing = 0x04000002;
// Cell ids carry the landblock in the high 16 bits: 0x0101FFFE is landblock 0x0101's info and
// 0x0101FFFF its terrain, matching the (lb << 16) | 0xFFFE and | 0xFFFF keys built for the
// expected rows.
constexpr uint32_t kInfo = 0x0101FFFE, kTerrain = 0x0101FFFF, kBrokenInfo = 0x0102FFFE;

// Landblock 0x0101 places the setup model and, again, its first part as an
// object, and a building. The setup model's second part starts a chain of
// setup models that runs past the depth limit. Graphics object B shares A's
// surface and names a surface the bundle lacks; the texture's default
// palette is absent too. Landblock 0x0102's info does not decode. Of the
// essentials only 0x0E000002 is present, of the terrain only 0x0101's.
dist::InputBundle build_world() {
  dat::LandblockInfo info;
  info.id = kInfo;
  // The setup model and graphics object A are both placed directly, so A is reached twice: once as
  // the setup's part and once as a placed object.
  for (uint32_t id : {kSetup, kGfxA}) {
    dat::Stab stab;
    stab.id = id;
    info.objects.push_back(stab);
  }
  dat::BuildInfo building;
  building.model_id = kGfxB;
  info.buildings.push_back(building);

  // Encodes a setup model whose parts are the given ids; the chain below uses it to nest setups
  // one level deeper each time.
  const auto setup = [](uint32_t id, std::vector<uint32_t> parts) {
    dat::SetupModel m;
    m.id = id;
    m.parts = std::move(parts);
    return dat_testing::encode_setup_model(m);
  };
  dat::Surface surface;
  surface.surface_type = 2;
  surface.texture_refs = dat::TextureRefs{kSurfTexture, kPalette};
  dat::SurfaceTexture surf_texture;
  surf_texture.id = kSurfTexture;
  surf_texture.textures = {kTexture};
  // The texture's default palette id is never put into the bundle, which makes it one of the two
  // missing references.
  const dat::Texture texture = dat_testing::small_paletted_texture(kTexture, kDefaultPaletteMissing);
  const std::vector<uint32_t> surfaces_a = {kSurface};
  const std::vector<uint32_t> surfaces_b = {kSurface, kSurfaceMissing};

  dist::InputBundle bundle;
  // insert_or_assign means a later put of the same key replaces the earlier body.
  const auto put = [&bundle](std::string ns, uint32_t id, std::vector<uint8_t> body) {
    bundle.records.insert_or_assign(dist::RecordKey{std::move(ns), id}, std::move(body));
  };
  put("eor/portal", 0x0E000002, bytes_of("chargen"));
  put("eor/cell", kInfo, dat_testing::encode_landblock_info(info));
  put("eor/cell", kTerrain, bytes_of("terrain"));
  // These three bytes are rejected by LandblockInfo::unpack, so this info lands in
  // undecodable_landblock_infos instead of being walked.
  put("eor/cell", kBrokenInfo, bytes_of("xyz"));
  // Landblock 0x4040 lies outside the spawn's neighborhood, and 0x06000077 is referenced by
  // nothing; neither may appear among the kept records.
  put("eor/cell", 0x4040FFFF, bytes_of("far away"));
  put("eor/portal", kSetup, setup(kSetup, {kGfxA, kChain1}));
  put("eor/portal", kChain1, setup(kChain1, {kChain2}));
  put("eor/portal", kChain2, setup(kChain2, {kChain3}));
  put("eor/portal", kChain3, setup(kChain3, {kChain4}));
  // kChain4 names kTooDeep, which sits one level past the depth limit and is reported as
  // depth-limited instead of kept.
  put("eor/portal", kChain4, setup(kChain4, {kTooDeep}));
  put("eor/portal", kTooDeep, dat_testing::encode_gfx_obj(surfaces_a));
  put("eor/portal", kGfxA, dat_testing::encode_gfx_obj(surfaces_a));
  // B's second surface is absent from the bundle; the extra argument 100 is passed to the encoder
  // as given.
  put("eor/portal", kGfxB, dat_testing::encode_gfx_obj(surfaces_b, 100));
  put("eor/portal", kSurface, dat_testing::encode_surface(surface));
  put("eor/portal", kSurfTexture, dat_testing::encode_surface_texture(surf_texture));
  put("eor/portal", kTexture, dat_testing::encode_texture(texture));
  put("eor/portal", kPalette, bytes_of("palette"));
  put("eor/portal", 0x06000077, bytes_of("nobody's texture"));
  return bundle;
}

// Keys are rendered in the same text form dist::key_text gives, so expected and actual rows
// compare as strings.
std::string portal(uint32_t id) { return manifest::format_shard_key("eor/portal", id); }
std::string cell(uint32_t id) { return manifest::format_shard_key("eor/cell", id); }

TEST(Explain, ReasonOfEveryRecordOfAHandBuiltGraph) {
  const dist::InputBundle bundle = build_world();
  const dist::BundleStore store(bundle.records);
  const dist::BootExplanation e = dist::explain_boot_pack(store, kSpawn);

  struct Row {
    std::string reason;
    int depth;  // -1: not a walk reason
    bool present;
    std::vector<std::string> met_again_as;
  };
  // Depth grows only along setup-part edges: kChain1 is 1 and kChain4 is 4, while the surface,
  // palette and textures below kGfxA keep its depth 1, and B's missing surface keeps B's 0.
  std::map<std::string, Row> expected = {
      {portal(kSetup), {"placed object reached from " + cell(kInfo), 0, true, {}}},
      {portal(kGfxA), {"setup part reached from " + portal(kSetup), 1, true, {"placed object"}}},
      {portal(kSurface), {"graphics object surface reached from " + portal(kGfxA), 1, true, {}}},
      {portal(kPalette), {"palette reached from " + portal(kSurface), 1, true, {}}},
      {portal(kSurfTexture), {"surface texture reached from " + portal(kSurface), 1, true, {}}},
      {portal(kTexture), {"texture reached from " + portal(kSurfTexture), 1, true, {}}},
      {portal(kDefaultPaletteMissing), {"default palette reached from " + portal(kTexture), 1, false, {}}},
      {portal(kChain1), {"setup part reached from " + portal(kSetup), 1, true, {}}},
      {portal(kChain2), {"setup part reached from " + portal(kChain1), 2, true, {}}},
      {portal(kChain3), {"setup part reached from " + portal(kChain2), 3, true, {}}},
      {portal(kChain4), {"setup part reached from " + portal(kChain3), 4, true, {}}},
      {portal(kGfxB), {"building reached from " + cell(kInfo), 0, true, {}}},
      {portal(kSurfaceMissing), {"graphics object surface reached from " + portal(kGfxB), 0, false, {}}},
  };
  // Six essential ids are always kept; only 0x0E000002 was put in the bundle, so the other five
  // are kept but not present.
  for (uint32_t id : {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u, 0x4D4F544Bu}) {
    expected[portal(id)] = {"essential", -1, id == 0x0E000002, {}};
  }
  // Every landblock of the spawn's neighborhood gets a terrain row and an info row; terrain is
  // present only for the spawn itself and info only for 0x0101 and 0x0102, counting the one that
  // does not decode.
  for (uint32_t lb : dist::spawn_neighborhood_cells(kSpawn)) {
    const std::string name = fmt::format("0x{:04X}", lb);
    expected[cell((lb << 16) | 0xFFFF)] = {"terrain of landblock " + name, -1, lb == kSpawn, {}};
    expected[cell((lb << 16) | 0xFFFE)] = {"landblock info of " + name, -1, lb == 0x0101 || lb == 0x0102, {}};
  }

  std::map<std::string, Row> got;
  for (const dist::KeptRecord& r : e.records) {
    std::vector<std::string> again;
    for (dat::WalkRole role : r.met_again_as) again.emplace_back(dat::walk_role_name(role));
    // Only walk reasons carry an edge depth; other reasons record -1 so they can share the row
    // comparison.
    const int depth = r.reason == dist::ReasonClass::Walk ? static_cast<int>(r.edge.depth) : -1;
    got[dist::key_text(r.key)] = {dist::reason_text(r), depth, r.present(), again};
  }
  for (const auto& [key, row] : expected) {
    SCOPED_TRACE(key);
    const auto it = got.find(key);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.reason, row.reason);
    EXPECT_EQ(it->second.depth, row.depth);
    EXPECT_EQ(it->second.present, row.present);
    EXPECT_EQ(it->second.met_again_as, row.met_again_as);
  }
  // Equal sizes, together with every expected key being found, mean nothing is kept beyond the
  // listed rows.
  EXPECT_EQ(got.size(), expected.size());

  // The records are the shard tool's keep set, in bundle key order.
  const dist::KeepSet keep = dist::compute_boot_keep_set(bundle, kSpawn);
  EXPECT_EQ(e.records.size(), keep.size());
  for (size_t i = 0; i < e.records.size(); ++i) {
    EXPECT_TRUE(keep.contains(e.records[i].key)) << dist::key_text(e.records[i].key);
    // Strictly increasing (label, id) pairs also rule out any key appearing twice.
    if (i > 0) {
      const auto& a = e.records[i - 1].key;
      const auto& b = e.records[i].key;
      EXPECT_LT(std::make_pair(std::string(a.label), a.file_id), std::make_pair(std::string(b.label), b.file_id));
    }
  }

  // What the walk could not use.
  ASSERT_EQ(e.undecodable_landblock_infos.size(), 1u);
  EXPECT_EQ(dist::key_text(e.undecodable_landblock_infos[0].key), cell(kBrokenInfo));
  // The info is decoded directly here so its error text can be compared with the one the
  // explanation records.
  const auto decoded = dat::LandblockInfo::unpack(bundle.records.at({"eor/cell", kBrokenInfo}));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(e.undecodable_landblock_infos[0].error, decoded.error().to_string());
  ASSERT_EQ(e.depth_limited.size(), 1u);
  EXPECT_EQ(dist::key_text(e.depth_limited[0].key), portal(kTooDeep));
  EXPECT_EQ(dist::key_text(e.depth_limited[0].edge.parent), portal(kChain4));
  // Depth 5 is one past kChain4's depth of 4.
  EXPECT_EQ(e.depth_limited[0].edge.depth, 5u);
  // The two missing references are kDefaultPaletteMissing and kSurfaceMissing.
  EXPECT_EQ(e.missing_references(), 2u);
  // Of the nine landblocks, eight lack terrain (all but the spawn) and seven lack info (all but
  // 0x0101 and 0x0102).
  EXPECT_EQ(e.missing_records(), 2u + 5u + 8u + 7u);  // references, essentials, terrain, infos
  EXPECT_TRUE(e.undecodable_records.empty());
  EXPECT_TRUE(e.unreadable_records.empty());
}

TEST(Explain, PlacedModelsWeighedAloneAndInTotal) {
  const dist::InputBundle bundle = build_world();
  const dist::BundleStore store(bundle.records);
  const dist::BootExplanation e = dist::explain_boot_pack(store, kSpawn);
  // Weights are body lengths in the bundle; missing records add nothing, and kTooDeep is never
  // counted because the walk stopped before keeping it.
  const auto size = [&bundle](uint32_t id) { return bundle.records.at({"eor/portal", id}).size(); };

  // Setup: itself and the chain alone; the graphics object A branch is shared.
  const uint64_t setup_alone = size(kSetup) + size(kChain1) + size(kChain2) + size(kChain3) + size(kChain4);
  const uint64_t shared = size(kGfxA) + size(kSurface) + size(kPalette) + size(kSurfTexture) + size(kTexture);
  // Graphics object B: itself (its missing surface weighs nothing); its other surface is A's.
  const uint64_t b_alone = size(kGfxB);
  const uint64_t b_total = size(kGfxB) + size(kSurface) + size(kPalette) + size(kSurfTexture) + size(kTexture);

  struct Expected {
    std::string key;
    uint64_t placements, exclusive_records, exclusive_bytes, total_records, total_bytes;
  };
  // Record counts include missing keys at zero bytes: the setup's 11 are its own 5 plus kGfxA, the
  // surface, palette, surface texture, texture and missing default palette; B's 7 are itself, its
  // missing surface and the five below the shared surface; all 6 of A's are shared, so none are
  // exclusive.
  std::vector<Expected> expected = {
      {portal(kSetup), 1, 5, setup_alone, 11, setup_alone + shared},
      {portal(kGfxB), 1, 2, b_alone, 7, b_total},
      {portal(kGfxA), 1, 0, 0, 6, shared},
  };
  // The order of placed models is fixed by this list.
  ASSERT_EQ(e.placed_models.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const dist::PlacedModel& m = e.placed_models[i];
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(dist::key_text(m.key), expected[i].key);
    EXPECT_EQ(m.placements, expected[i].placements);
    EXPECT_EQ(m.exclusive_records, expected[i].exclusive_records);
    EXPECT_EQ(m.exclusive_bytes, expected[i].exclusive_bytes);
    EXPECT_EQ(m.total_records, expected[i].total_records);
    EXPECT_EQ(m.total_bytes, expected[i].total_bytes);
  }

  // Totals: each kept key counted once, under its first reason and its type.
  uint64_t records = 0;
  uint64_t bytes = 0;
  // The tallies must add up to the kept count and the present bytes, which holds only if each key
  // is counted under a single reason.
  for (const dist::Tally& t : e.by_reason) {
    records += t.records;
    bytes += t.bytes;
  }
  EXPECT_EQ(records, e.records.size());
  EXPECT_EQ(bytes, e.present_bytes);
  const auto reason = std::find_if(e.by_reason.begin(), e.by_reason.end(),
                                   [](const dist::Tally& t) { return t.name == "setup part"; });
  ASSERT_NE(reason, e.by_reason.end());
  EXPECT_EQ(reason->records, 5u);  // graphics object A and the four chain models
}

}  // namespace
