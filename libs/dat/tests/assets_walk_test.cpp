/*
 * Tests walk_model, which starts from one record id and collects into a KeepSet every "eor/portal"
 * key it reaches. Setup models lead to their parts and graphics objects to their surfaces.
 * Textured surfaces lead to a palette and a surface texture, which leads to its last texture, and
 * paletted textures lead to their default palette. World stores records built as values in a
 * MemoryResourceSource whose fetch log shows which ids the walk actually read. The tests pin down
 * the depth limit, that keys already kept are neither fetched nor expanded, that damage ends only
 * its own branch, and what a WalkObserver hears.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dat/walk.h"
#include "dat_testing/asset_encoders.h"

namespace {

using dat::KeepSet;
using dat::ResourceKey;
using dat_testing::MemoryResourceSource;
using Ids = std::set<uint32_t>;
using Log = std::vector<uint32_t>;

// Short names for fixture ids: G graphics objects, S surfaces, ST a surface texture, T textures, P
// palettes.
constexpr uint32_t G = 0x01000001, G2 = 0x01000002;
constexpr uint32_t S = 0x08000001, S_OTHER = 0x08000002;
constexpr uint32_t ST = 0x05000001;
constexpr uint32_t T1 = 0x06000001, T2 = 0x06000002, T3 = 0x06000003;
constexpr uint32_t P1 = 0x04000001, P2 = 0x04000002;

// Every key these tests expect the walk to add or fetch uses this label.
ResourceKey portal(uint32_t id) { return ResourceKey{"eor/portal", id}; }

// Records described as values, stored through the test-support encoders.
struct World {
  // Holds the records; tests read its fetch log and may clear the log or remove records between
  // walks.
  MemoryResourceSource source;

  void setup(uint32_t id, std::vector<uint32_t> parts) {
    dat::SetupModel m;
    m.id = id;
    m.parts = std::move(parts);
    source.add_portal(id, dat_testing::encode_setup_model(m));
  }
  void gfx(uint32_t id, std::vector<uint32_t> surfaces) {
    source.add_portal(id, dat_testing::encode_gfx_obj(surfaces, 16));
  }
  void textured_surface(uint32_t id, uint32_t surface_texture, uint32_t palette) {
    dat::Surface s;
    // surface_type 2 selects the texture form, so the surface carries a surface-texture id and a
    // palette id.
    s.surface_type = 2;
    s.texture_refs = dat::TextureRefs{surface_texture, palette};
    source.add_portal(id, dat_testing::encode_surface(s));
  }
  void colour_surface(uint32_t id) {
    dat::Surface s;
    // surface_type 1 has bits 1 and 2 clear: the colour form, which names no further records.
    s.surface_type = 1;
    s.color_value = 0xFF00FF00;
    source.add_portal(id, dat_testing::encode_surface(s));
  }
  void surface_texture(uint32_t id, std::vector<uint32_t> textures) {
    dat::SurfaceTexture st;
    st.id = id;
    st.textures = std::move(textures);
    source.add_portal(id, dat_testing::encode_surface_texture(st));
  }
  void texture(uint32_t id, uint32_t format, std::optional<uint32_t> palette = std::nullopt) {
    dat::Texture t;
    t.id = id;
    t.format_raw = format;
    t.source_data = {1, 2, 3, 4};
    t.default_palette_id = palette;
    source.add_portal(id, dat_testing::encode_texture(t));
  }
  // Stores bytes unchanged, so tests can put undecodable or mislabelled content under an id.
  void raw(uint32_t id, std::vector<uint8_t> bytes) { source.add_portal(id, std::move(bytes)); }

  // G -> S (palette P1) -> ST [T1, T2, T3] -> T3 (format 41, palette P2), with
  // records for the palettes and the other textures present as well.
  void full_chain() {
    gfx(G, {S});
    textured_surface(S, ST, P1);
    surface_texture(ST, {T1, T2, T3});
    texture(T1, 41, P1);
    texture(T2, 41, P1);
    texture(T3, 41, P2);
    // Palette records hold only filler: the walk keeps palette keys but never fetches them.
    raw(P1, {0, 0, 0, 0});
    raw(P2, {0, 0, 0, 0});
  }

  // The fetched ids in call order; every fetch must be in "eor/portal".
  Log fetched() const {
    Log out;
    for (const auto& key : source.fetch_log()) {
      EXPECT_EQ(key.label, "eor/portal");
      out.push_back(key.file_id);
    }
    return out;
  }
};

// Reduces keep to its file ids, failing the test for any key outside the portal label.
Ids ids_of(const KeepSet& keep) {
  Ids out;
  for (const auto& key : keep) {
    EXPECT_EQ(key.label, "eor/portal");
    out.insert(key.file_id);
  }
  return out;
}

TEST(WalkModel, DepthAboveFourDoesNothing) {
  // The depth argument is the given record's own depth. Above 4 the walk adds and fetches nothing,
  // even for UINT32_MAX.
  World w;
  w.setup(0x02000001, {G});
  w.gfx(G, {});
  for (uint32_t depth : {5u, 6u, UINT32_MAX}) {
    KeepSet keep;
    dat::walk_model(w.source, 0x02000001, keep, depth);
    EXPECT_TRUE(keep.empty()) << depth;
  }
  EXPECT_TRUE(w.fetched().empty());

  // At depth 4 the model itself is kept and fetched, its parts (depth 5) are not.
  KeepSet keep;
  dat::walk_model(w.source, 0x02000001, keep, 4);
  EXPECT_EQ(ids_of(keep), (Ids{0x02000001}));
  EXPECT_EQ(w.fetched(), (Log{0x02000001}));
}

TEST(WalkModel, KnownKeysAreNeitherFetchedNorExpanded) {
  World w;
  w.full_chain();
  // keep is both the result and the visited set: a pre-seeded G stops the walk before any fetch.
  KeepSet keep{portal(G)};
  dat::walk_model(w.source, G, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{G}));
  EXPECT_TRUE(w.fetched().empty());

  // The same id in another namespace is a different key.
  KeepSet other{ResourceKey{"eor/cell", G}};
  dat::walk_model(w.source, G, other, 0);
  EXPECT_TRUE(other.contains(portal(G)));
  EXPECT_TRUE(other.contains(ResourceKey{"eor/cell", G}));
  EXPECT_EQ(other.size(), 7u);  // the cell key and G, S, P1, ST, T3, P2
}

TEST(WalkModel, MissingRecordsStayInKeep) {
  // None of these ids has a record. The root is added before its fetch and stays after the fetch
  // fails; id 0 is handled like any other.
  for (uint32_t id : {0x01000099u, 0x02000099u, 0x04000099u, 0x00000000u}) {
    World w;
    KeepSet keep;
    dat::walk_model(w.source, id, keep, 0);
    EXPECT_EQ(ids_of(keep), (Ids{id}));
    EXPECT_EQ(w.fetched(), (Log{id}));
  }
}

TEST(WalkModel, OtherRecordTypesAreFetchedButNotDecoded) {
  for (uint32_t id : {0x04000010u, 0x05000010u, 0x00000010u, 0x03000010u, 0xFF000010u}) {
    SCOPED_TRACE(id);
    World w;
    w.full_chain();
    // Bytes that would lead somewhere if read as a graphics object or setup model.
    const std::vector<uint32_t> surfaces = {S};
    // These bytes are a valid surface list naming S. Roots with these top bytes are fetched but
    // not decoded, so S is never reached.
    w.raw(id, dat_testing::encode_gfx_obj(surfaces, 200));
    KeepSet keep;
    dat::walk_model(w.source, id, keep, 0);
    EXPECT_EQ(ids_of(keep), (Ids{id}));
    EXPECT_EQ(w.fetched(), (Log{id}));
  }
}

TEST(WalkModel, RepeatedAndCyclicParts) {
  constexpr uint32_t A = 0x02000010, B = 0x02000011, SELF = 0x02000012;
  World w;
  // 0x02000001 lists A twice, SELF lists itself, and B and 0x02000013 list each other. Each record
  // is fetched once and the cycles end, because a key enters keep before its parts are walked.
  w.setup(0x02000001, {A, A});
  w.setup(A, {G});
  w.gfx(G, {});
  w.setup(SELF, {SELF, G});
  w.setup(B, {0x02000013});
  w.setup(0x02000013, {B});
  {
    KeepSet keep;
    dat::walk_model(w.source, 0x02000001, keep, 0);
    EXPECT_EQ(ids_of(keep), (Ids{0x02000001, A, G}));
    EXPECT_EQ(w.fetched(), (Log{0x02000001, A, G}));
  }
  w.source.clear_fetch_log();
  {
    KeepSet keep;
    dat::walk_model(w.source, SELF, keep, 0);
    EXPECT_EQ(ids_of(keep), (Ids{SELF, G}));
    EXPECT_EQ(w.fetched(), (Log{SELF, G}));
  }
  w.source.clear_fetch_log();
  {
    KeepSet keep;
    dat::walk_model(w.source, B, keep, 0);
    EXPECT_EQ(ids_of(keep), (Ids{B, 0x02000013}));
    EXPECT_EQ(w.fetched(), (Log{B, 0x02000013}));
  }
}

TEST(WalkModel, SetupChainStopsAtDepthFour) {
  // S0 -> S1 -> ... -> S5, each S_i also listing graphics object G_i.
  World w;
  auto s = [](uint32_t i) { return 0x02000100 + i; };
  auto g = [](uint32_t i) { return 0x01000100 + i; };
  for (uint32_t i = 0; i <= 5; ++i) {
    w.setup(s(i), {s(i + 1), g(i)});
    w.gfx(g(i), {});
  }
  // s(i) lists s(i + 1) before g(i). From depth 0, s(4) sits at depth 4 and is kept, but its parts
  // s(5) and g(4) would be at depth 5, so neither appears.
  KeepSet keep;
  dat::walk_model(w.source, s(0), keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{s(0), s(1), s(2), s(3), s(4), g(0), g(1), g(2), g(3)}));
  // Depth-first in part order.
  EXPECT_EQ(w.fetched(), (Log{s(0), s(1), s(2), s(3), s(4), g(3), g(2), g(1), g(0)}));

  // S4 was first reached at depth 4: reaching it again at depth 0 expands nothing.
  w.source.clear_fetch_log();
  dat::walk_model(w.source, s(4), keep, 0);
  EXPECT_EQ(keep.size(), 9u);
  EXPECT_TRUE(w.fetched().empty());
}

TEST(WalkModel, SurfaceChainFollowsTheLastTextureOnly) {
  World w;
  w.full_chain();
  KeepSet keep;
  // P1 comes from the surface and P2 from T3's default palette; only T3, the last entry of the
  // surface texture's list, is followed.
  dat::walk_model(w.source, G, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{G, S, P1, ST, T3, P2}));
  // Palettes are never fetched; T1 and T2 are neither added nor fetched.
  EXPECT_EQ(w.fetched(), (Log{G, S, ST, T3}));
}

TEST(WalkModel, PaletteRules) {
  struct Case {
    const char* name;
    uint32_t surface_palette;
    uint32_t texture_format;
    std::optional<uint32_t> texture_palette;
    Ids expected;
  };
  // A surface palette of 0 is skipped but a texture's default palette of 0 is kept. Format 21
  // brings no default palette, and a palette already kept is not added twice.
  const Case cases[] = {
      {"no palettes", 0, 21, std::nullopt, {G, S, ST, T3}},
      {"surface palette only", P1, 21, std::nullopt, {G, S, P1, ST, T3}},
      {"format 41 palette", 0, 41, P2, {G, S, ST, T3, P2}},
      {"format 101 palette", 0, 101, P2, {G, S, ST, T3, P2}},
      {"default palette 0 is still added", 0, 101, 0, {G, S, ST, T3, 0}},
      {"same palette twice", P1, 41, P1, {G, S, P1, ST, T3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.gfx(G, {S});
    w.textured_surface(S, ST, c.surface_palette);
    w.surface_texture(ST, {T3});
    w.texture(T3, c.texture_format, c.texture_palette);
    KeepSet keep;
    dat::walk_model(w.source, G, keep, 0);
    EXPECT_EQ(ids_of(keep), c.expected);
    EXPECT_EQ(w.fetched(), (Log{G, S, ST, T3}));
  }
  // A colour surface adds only its own key.
  World w;
  w.gfx(G, {S});
  w.colour_surface(S);
  KeepSet keep;
  dat::walk_model(w.source, G, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{G, S}));
  EXPECT_EQ(w.fetched(), (Log{G, S}));
}

// Unlike the surface's palette, its surface-texture id is not tested for 0:
// id 0 is added and fetched like any other.
TEST(WalkModel, SurfaceTextureIdZeroIsAddedAndFetched) {
  World w;
  w.gfx(G, {S});
  w.textured_surface(S, 0, P1);
  w.surface_texture(0, {T3});
  w.texture(T3, 41, P2);
  KeepSet keep;
  dat::walk_model(w.source, G, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{G, S, P1, 0, T3, P2}));
  EXPECT_EQ(w.fetched(), (Log{G, S, 0, T3}));
}

TEST(WalkModel, SharedSurfacesAreProcessedOnce) {
  World w;
  w.full_chain();
  w.gfx(G2, {S, S});
  KeepSet keep;
  dat::walk_model(w.source, G, keep, 0);
  const size_t after_first = keep.size();
  w.source.clear_fetch_log();
  dat::walk_model(w.source, G2, keep, 0);
  // Only G2 is new: S and everything below it are already kept, so nothing past G2 is fetched.
  EXPECT_EQ(keep.size(), after_first + 1);
  EXPECT_TRUE(keep.contains(portal(G2)));
  EXPECT_EQ(w.fetched(), (Log{G2}));

  // Within one object too: a surface listed twice is fetched once.
  World w2;
  w2.full_chain();
  w2.gfx(G2, {S, S});
  KeepSet keep2;
  dat::walk_model(w2.source, G2, keep2, 0);
  EXPECT_EQ(ids_of(keep2), (Ids{G2, S, P1, ST, T3, P2}));
  // One fetch shows the second S entry was met in keep, not fetched again.
  EXPECT_EQ(w2.source.fetch_count(portal(S)), 1u);
}

TEST(WalkModel, ABrokenLinkEndsOnlyItsBranch) {
  struct Case {
    const char* name;
    void (*damage)(World&);
    Ids expected;
  };
  // Each case damages one record of the full chain. The expected set runs up to and including the
  // damaged record, since a key is added before it is fetched and decoded. Eight zero bytes hold
  // no count, and {.., 2, 0, 0, 0} declares two ids with only three bytes behind. P1 is already
  // kept in the surface-texture cases because the surface's palette is handled before its surface
  // texture.
  const Case cases[] = {
      {"surface list unreadable", [](World& w) { w.raw(G, std::vector<uint8_t>(8, 0)); }, {G}},
      {"surface list longer than the record", [](World& w) { w.raw(G, {1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0}); }, {G}},
      {"surface missing", [](World& w) { ASSERT_TRUE(w.source.remove(portal(S))); }, {G, S}},
      {"surface record empty", [](World& w) { w.raw(S, {}); }, {G, S}},
      {"surface undecodable", [](World& w) { w.raw(S, {2, 0, 0}); }, {G, S}},
      {"surface texture missing", [](World& w) { ASSERT_TRUE(w.source.remove(portal(ST))); }, {G, S, P1, ST}},
      {"surface texture undecodable", [](World& w) { w.raw(ST, {1, 2, 3}); }, {G, S, P1, ST}},
      {"no textures", [](World& w) { w.surface_texture(ST, {}); }, {G, S, P1, ST}},
      {"texture missing", [](World& w) { ASSERT_TRUE(w.source.remove(portal(T3))); }, {G, S, P1, ST, T3}},
      {"texture undecodable", [](World& w) { w.raw(T3, {1}); }, {G, S, P1, ST, T3}},
      {"paletted texture without its palette id",
       [](World& w) {
         // Drop T3's trailing 4-byte palette id; format 41 then fails to decode at
         // 'default_palette_id', so P2 is never added.
         auto bytes = w.source.get_file_by_key(portal(T3)).value();
         bytes.resize(bytes.size() - 4);
         w.raw(T3, bytes);
       },
       {G, S, P1, ST, T3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.full_chain();
    c.damage(w);
    w.source.clear_fetch_log();
    KeepSet keep;
    dat::walk_model(w.source, G, keep, 0);
    EXPECT_EQ(ids_of(keep), c.expected);
  }
}

TEST(WalkModel, AfterAFailedSurfaceTheNextOneIsProcessed) {
  World w;
  w.full_chain();
  // S_OTHER holds one byte and fails to decode, yet it is kept, and the walk goes on to S in the
  // same list.
  w.gfx(G, {S_OTHER, S});
  w.raw(S_OTHER, {0xFF});
  KeepSet keep;
  dat::walk_model(w.source, G, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{G, S_OTHER, S, P1, ST, T3, P2}));

  // An undecodable part of a setup model does not stop its other parts.
  World s;
  s.full_chain();
  s.setup(0x02000001, {0x02000002, G});
  s.raw(0x02000002, {1, 2, 3});
  KeepSet keep2;
  dat::walk_model(s.source, 0x02000001, keep2, 0);
  EXPECT_EQ(ids_of(keep2), (Ids{0x02000001, 0x02000002, G, S, P1, ST, T3, P2}));
}

TEST(WalkModel, KnownSurfaceTextureOrTextureStopsThere) {
  {
    World w;
    w.full_chain();
    KeepSet keep{portal(ST)};
    dat::walk_model(w.source, G, keep, 0);
    // The surface's palette is added before its surface texture is tested.
    EXPECT_EQ(ids_of(keep), (Ids{G, S, P1, ST}));
    EXPECT_EQ(w.fetched(), (Log{G, S}));
  }
  {
    World w;
    w.full_chain();
    // With T3 pre-seeded, ST is fetched and decoded, and T3 is met in keep, so T3 is not fetched
    // and P2 never added.
    KeepSet keep{portal(T3)};
    dat::walk_model(w.source, G, keep, 0);
    EXPECT_EQ(ids_of(keep), (Ids{G, S, P1, ST, T3}));
    EXPECT_EQ(w.fetched(), (Log{G, S, ST}));
  }
}

TEST(WalkModel, OnlyThePortalNamespaceIsUsed) {
  World w;
  // G exists only under "eor/cell", so the portal fetch of G fails: G is kept and S is never
  // reached.
  w.source.add(ResourceKey{"eor/cell", G}, dat_testing::encode_gfx_obj(std::vector<uint32_t>{S}));
  w.colour_surface(S);
  KeepSet keep;
  dat::walk_model(w.source, G, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{G}));
  EXPECT_EQ(w.fetched(), (Log{G}));
}

}  // namespace

namespace {

// Every observer call as one line, in call order.
struct Recorder final : dat::WalkObserver {
  std::vector<std::string> events;
  static std::string key_text(const ResourceKey& key) {
    // "%08X" yields eight upper-case hex digits plus a terminator, well inside 16 bytes.
    char id[16];
    std::snprintf(id, sizeof id, "%08X", key.file_id);
    return key.label + ":" + id;
  }
  // added separates a reach that put the key into keep ("add") from one that found it already
  // there ("meet"), as with the second G part.
  void reached(const ResourceKey& key, const dat::WalkEdge& edge, bool added) override {
    events.push_back(std::string(added ? "add " : "meet ") + key_text(key) + " " +
                     std::string(dat::walk_role_name(edge.role)) + " from " + key_text(edge.parent) + " depth " +
                     std::to_string(edge.depth));
  }
  // Reported for a key past the depth limit, which is not added to keep.
  void depth_limited(const ResourceKey& key, const dat::WalkEdge& edge) override {
    events.push_back("too deep " + key_text(key) + " from " + key_text(edge.parent) + " depth " +
                     std::to_string(edge.depth));
  }
  void fetch_failed(const ResourceKey& key, const dat::DatError&) override {
    events.push_back("fetch failed " + key_text(key));
  }
  void undecodable(const ResourceKey& key, const std::string& error) override {
    // Records only whether the error text was empty, not the text itself.
    events.push_back("undecodable " + key_text(key) + (error.empty() ? " (no text)" : ""));
  }
};

}  // namespace

// The observer hears each step with its role, parent and depth, and the
// walk's keep set is the same with or without it.
TEST(WalkModel, ObserverHearsEveryStepAndChangesNothing) {
  World w;
  w.full_chain();
  // A setup whose parts are G (twice: the second time only met), a broken
  // setup, a missing graphics object and a chain that runs past the depth limit.
  constexpr uint32_t ROOT = 0x02000001, BROKEN = 0x02000002, MISSING = 0x01000077;
  constexpr uint32_t C1 = 0x02000011, C2 = 0x02000012, C3 = 0x02000013, C4 = 0x02000014, C5 = 0x01000015;
  w.setup(ROOT, {G, G, BROKEN, MISSING, C1});
  w.raw(BROKEN, {1, 2, 3});
  w.setup(C1, {C2});
  w.setup(C2, {C3});
  w.setup(C3, {C4});
  w.setup(C4, {C5});

  const ResourceKey info{"eor/cell", 0xA9B4FFFE};
  Recorder recorder;
  KeepSet observed;
  // The extra arguments give the root's edge (role Building, parent info, depth 0) and the
  // observer; the plain walk uses the defaults, and both keep sets must match.
  dat::walk_model(w.source, ROOT, observed, 0, dat::WalkEdge{dat::WalkRole::Building, info, 0}, &recorder);
  KeepSet plain;
  dat::walk_model(w.source, ROOT, plain, 0);
  EXPECT_EQ(observed, plain);

  // Surface-chain steps keep the depth of the graphics object that led to them, here 1; only setup
  // parts add one. C5 would be at depth 5, so it is reported too deep and not added. A failed
  // fetch or decode is reported right after that key's add event.
  const std::vector<std::string> expected = {
      "add eor/portal:02000001 building from eor/cell:A9B4FFFE depth 0",
      "add eor/portal:01000001 setup part from eor/portal:02000001 depth 1",
      "add eor/portal:08000001 graphics object surface from eor/portal:01000001 depth 1",
      "add eor/portal:04000001 palette from eor/portal:08000001 depth 1",
      "add eor/portal:05000001 surface texture from eor/portal:08000001 depth 1",
      "add eor/portal:06000003 texture from eor/portal:05000001 depth 1",
      "add eor/portal:04000002 default palette from eor/portal:06000003 depth 1",
      "meet eor/portal:01000001 setup part from eor/portal:02000001 depth 1",
      "add eor/portal:02000002 setup part from eor/portal:02000001 depth 1",
      "undecodable eor/portal:02000002",
      "add eor/portal:01000077 setup part from eor/portal:02000001 depth 1",
      "fetch failed eor/portal:01000077",
      "add eor/portal:02000011 setup part from eor/portal:02000001 depth 1",
      "add eor/portal:02000012 setup part from eor/portal:02000011 depth 2",
      "add eor/portal:02000013 setup part from eor/portal:02000012 depth 3",
      "add eor/portal:02000014 setup part from eor/portal:02000013 depth 4",
      "too deep eor/portal:01000015 from eor/portal:02000014 depth 5",
  };
  EXPECT_EQ(recorder.events, expected);
}

// What the observer is told about a record that does not decode: the read
// error's own text for setup models, surfaces and surface textures, the whole
// error's text for textures.
TEST(WalkModel, UndecodableRecordsAreReportedWithTheDecodersText) {
  struct Texts : dat::WalkObserver {
    std::vector<std::string> texts;
    void undecodable(const ResourceKey&, const std::string& error) override { texts.push_back(error); }
  };
  constexpr uint32_t SETUP = 0x02000001;
  struct Case {
    const char* name;
    void (*damage)(World&);
    std::string text;
  };
  const Case cases[] = {
      {"setup model", [](World& w) { w.raw(SETUP, {1, 2, 3}); }, "failed to fill whole buffer"},
      {"surface", [](World& w) { w.raw(S, {2, 0, 0}); },
       "failed to fill whole buffer (While parsing field 'surface_type' in Surface at "
       "libs/dat/src/file_type/surface)"},
      {"surface texture", [](World& w) { w.raw(ST, {1, 2, 3}); },
       "failed to fill whole buffer (While parsing field 'id' in SurfaceTexture at "
       "libs/dat/src/file_type/surface_texture)"},
      {"texture", [](World& w) { w.raw(T3, {1}); },
       "Binary read error: failed to fill whole buffer (While parsing field 'id' in Texture at "
       "libs/dat/src/file_type/texture)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.full_chain();
    // SETUP is the root, so each damaged record is reached through setup, G, S, ST, T3. The
    // setup-model text carries no field context, while the others end with one entry and its
    // location in parentheses.
    w.setup(SETUP, {G});
    c.damage(w);
    Texts observer;
    KeepSet keep;
    dat::walk_model(w.source, SETUP, keep, 0, dat::WalkEdge{}, &observer);
    EXPECT_EQ(observer.texts, std::vector<std::string>{c.text});
  }
}
