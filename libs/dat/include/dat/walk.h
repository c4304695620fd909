#pragma once
// The model dependency walk: from a model id, every "eor/portal" record the
// model draws with is added to a keep set.
//
// Policy: the walk never fails. A missing record, a record that does not
// decode or an empty list ends the branch in hand and the walk goes on with
// the next id; keys added before the failure stay. An optional observer is
// told why each key was met, which fetches failed and which records did not
// decode; it never changes what the walk does.
// Bounds: a key is added before it is expanded and an already-present key is
// never expanded again, and setup-model nesting stops at depth 4, so
// self-referencing or mutually referencing models terminate.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dat/resource.h"

namespace dat {

// The only namespace the walk builds keys in or fetches from.
inline constexpr std::string_view kPortalNamespace = "eor/portal";

// Record types named by the high byte (id >> 24) of a model id.
inline constexpr uint32_t kGfxObjRecordType = 0x01;
inline constexpr uint32_t kSetupModelRecordType = 0x02;
// Models at this depth and deeper are ignored entirely.
inline constexpr uint32_t kMaxWalkDepth = 4;

using KeepSet = std::unordered_set<ResourceKey, ResourceKeyHash>;

// How the walk came to a key: the reference it followed.
enum class WalkRole : uint8_t {
  PlacedObject,    // an object a landblock info places (the walk's caller names it)
  Building,        // a building a landblock info places (likewise)
  SetupPart,       // a part of a setup model
  GfxObjSurface,   // a surface of a graphics object
  SurfaceTexture,  // the surface texture of a surface
  Texture,         // the (last) texture of a surface texture
  Palette,         // the palette of a surface
  DefaultPalette,  // the default palette of a texture
};
// "placed object", "building", "setup part", "graphics object surface",
// "surface texture", "texture", "palette", "default palette".
std::string_view walk_role_name(WalkRole role);

// One reference followed: from `parent` (a key of any namespace, e.g. the
// landblock info that places a model) in `role`, at model-walk depth `depth`.
// Surfaces, surface textures, textures and palettes carry the depth of the
// graphics object that reached them.
struct WalkEdge {
  WalkRole role = WalkRole::PlacedObject;
  ResourceKey parent;
  uint32_t depth = 0;
};

// Told about each step of a walk, in walk order. Every default does nothing.
class WalkObserver {
 public:
  virtual ~WalkObserver() = default;
  // `key` was met through `edge`; `added` is true when the key was new to
  // the keep set (this edge is how the keep set first reached it).
  virtual void reached(const ResourceKey& key, const WalkEdge& edge, bool added) {
    (void)key, (void)edge, (void)added;
  }
  // A model reference at depth > kMaxWalkDepth, ignored: its key is not added.
  virtual void depth_limited(const ResourceKey& key, const WalkEdge& edge) { (void)key, (void)edge; }
  // Fetching a kept key failed (for a bundle, usually: it lacks the key).
  virtual void fetch_failed(const ResourceKey& key, const DatError& error) { (void)key, (void)error; }
  // A fetched record did not decode; `error` is the decoder's text.
  virtual void undecodable(const ResourceKey& key, const std::string& error) { (void)key, (void)error; }
};

// Adds ("eor/portal", model_id) and everything it draws with to `keep`:
//   - depth > 4: nothing happens;
//   - an id already in `keep` (including keys the caller put there) is
//     neither fetched nor expanded again;
//   - a graphics object (high byte 1) adds its surfaces; a surface in texture
//     form adds its palette (when not 0; never fetched) and its surface
//     texture; a surface texture adds only the LAST of its textures; a
//     texture adds its default palette (never fetched);
//   - a setup model (high byte 2) walks each of its parts at depth + 1;
//   - any other high byte is fetched and added, nothing more.
// Depth-first, so the first visit of a key decides its expansion.
// Needs exclusive use of `keep`; `source` is only read.
void walk_model(const ResourceSource& source, uint32_t model_id, KeepSet& keep, uint32_t depth);

// The same walk, reporting to `observer` (may be null). `from` is how the
// caller came to `model_id`; its depth is ignored in favour of `depth`.
void walk_model(const ResourceSource& source, uint32_t model_id, KeepSet& keep, uint32_t depth,
                const WalkEdge& from, WalkObserver* observer);

// The surface-id list of a whole graphics-object record:
//   8 skipped bytes | surface count (1, 2 or 4 bytes) | u32[count] | rest
// The count's form is chosen by its first byte b0:
//   0x00-0x7F  1 byte   b0
//   0x80-0xBF  2 bytes  ((b0 & 0x3F) << 8) | b1
//   0xC0-0xFF  4 bytes  ((b0 & 0x3F) << 24) | (b1 << 16) | b2 | (b3 << 8)
// Returns nothing (no list, no error) when the record is shorter than what
// it declares. Never allocates more than the ids actually present.
std::optional<std::vector<uint32_t>> read_gfx_obj_surfaces(std::span<const uint8_t> data);

}  // namespace dat
