#include "dat/walk.h"

#include "common/cursor.h"
#include "dat/file_type/setup_model.h"
#include "dat/file_type/surface.h"
#include "dat/file_type/surface_texture.h"
#include "dat/file_type/texture.h"

namespace dat {

namespace {

ResourceKey portal_key(uint32_t id) { return ResourceKey{std::string(kPortalNamespace), id}; }

// The text the observer hears for an undecodable setup model, surface or
// surface texture: the read error alone. A texture is reported with the whole
// error's text ("Binary read error: ..."), as the walk always has.
std::string read_error_text(const DatError& error) {
  return error.read_error() ? error.read_error()->to_string() : error.to_string();
}

// One walk: the source it reads, the keep set it fills, who is told.
class Walker {
 public:
  Walker(const ResourceSource& source, KeepSet& keep, WalkObserver* observer)
      : source_(source), keep_(keep), observer_(observer) {}

  void model(uint32_t model_id, uint32_t depth, const WalkEdge& from) {
    if (depth > kMaxWalkDepth) {
      if (observer_) observer_->depth_limited(portal_key(model_id), WalkEdge{from.role, from.parent, depth});
      return;
    }
    if (!add(model_id, from.role, from.parent, depth)) return;
    auto bytes = fetch(model_id);
    if (!bytes) return;

    switch (model_id >> 24) {
      case kGfxObjRecordType: {
        auto surfaces = read_gfx_obj_surfaces(*bytes);
        bytes.reset();
        if (!surfaces) {
          undecodable(model_id, "surface list shorter than the record declares");
          return;
        }
        for (uint32_t surface_id : *surfaces) surface(surface_id, model_id, depth);
        return;
      }
      case kSetupModelRecordType: {
        auto setup = SetupModel::unpack(*bytes);
        bytes.reset();
        if (!setup) {
          undecodable(model_id, read_error_text(setup.error()));
          return;
        }
        for (uint32_t part : setup->parts) model(part, depth + 1, WalkEdge{WalkRole::SetupPart, portal_key(model_id), 0});
        return;
      }
      default:
        return;
    }
  }

 private:
  // Adds the key; whether it was new. The observer hears of every meeting.
  bool add(uint32_t id, WalkRole role, const ResourceKey& parent, uint32_t depth) {
    if (!observer_) return keep_.insert(portal_key(id)).second;
    ResourceKey key = portal_key(id);
    const bool added = keep_.insert(key).second;
    observer_->reached(key, WalkEdge{role, parent, depth}, added);
    return added;
  }
  bool add(uint32_t id, WalkRole role, uint32_t parent_id, uint32_t depth) {
    if (!observer_) return keep_.insert(portal_key(id)).second;
    return add(id, role, portal_key(parent_id), depth);
  }

  std::optional<std::vector<uint8_t>> fetch(uint32_t id) {
    auto bytes = source_.get_file_by_key(portal_key(id));
    if (!bytes) {  // any error ends the branch
      if (observer_) observer_->fetch_failed(portal_key(id), bytes.error());
      return std::nullopt;
    }
    return std::move(*bytes);
  }

  void undecodable(uint32_t id, const std::string& error) {
    if (observer_) observer_->undecodable(portal_key(id), error);
  }

  // One surface of a graphics object: the surface, its palette, its surface
  // texture, the last texture of that, and the texture's default palette.
  // Every early return ends the work on this surface only.
  void surface(uint32_t surface_id, uint32_t gfx_obj_id, uint32_t depth) {
    if (!add(surface_id, WalkRole::GfxObjSurface, gfx_obj_id, depth)) return;
    auto surface_bytes = fetch(surface_id);
    if (!surface_bytes) return;
    auto surface = Surface::unpack(*surface_bytes);
    if (!surface) {
      undecodable(surface_id, read_error_text(surface.error()));
      return;
    }
    if (!surface->texture_refs) return;

    const TextureRefs refs = *surface->texture_refs;
    // Palettes are never fetched.
    if (refs.orig_palette_id != 0) add(refs.orig_palette_id, WalkRole::Palette, surface_id, depth);
    if (!add(refs.orig_texture_id, WalkRole::SurfaceTexture, surface_id, depth)) return;

    auto surface_texture_bytes = fetch(refs.orig_texture_id);
    if (!surface_texture_bytes) return;
    auto surface_texture = SurfaceTexture::unpack(*surface_texture_bytes);
    if (!surface_texture) {
      undecodable(refs.orig_texture_id, read_error_text(surface_texture.error()));
      return;
    }
    if (surface_texture->textures.empty()) return;

    const uint32_t texture_id = surface_texture->textures.back();
    if (!add(texture_id, WalkRole::Texture, refs.orig_texture_id, depth)) return;
    auto texture_bytes = fetch(texture_id);
    if (!texture_bytes) return;
    auto texture = Texture::unpack(*texture_bytes);
    if (!texture) {
      undecodable(texture_id, texture.error().to_string());
      return;
    }
    if (texture->default_palette_id) add(*texture->default_palette_id, WalkRole::DefaultPalette, texture_id, depth);
  }

  const ResourceSource& source_;
  KeepSet& keep_;
  WalkObserver* observer_;
};

}  // namespace

std::string_view walk_role_name(WalkRole role) {
  switch (role) {
    case WalkRole::PlacedObject: return "placed object";
    case WalkRole::Building: return "building";
    case WalkRole::SetupPart: return "setup part";
    case WalkRole::GfxObjSurface: return "graphics object surface";
    case WalkRole::SurfaceTexture: return "surface texture";
    case WalkRole::Texture: return "texture";
    case WalkRole::Palette: return "palette";
    case WalkRole::DefaultPalette: return "default palette";
  }
  return "unknown";
}

void walk_model(const ResourceSource& source, uint32_t model_id, KeepSet& keep, uint32_t depth) {
  Walker(source, keep, nullptr).model(model_id, depth, WalkEdge{});
}

void walk_model(const ResourceSource& source, uint32_t model_id, KeepSet& keep, uint32_t depth,
                const WalkEdge& from, WalkObserver* observer) {
  Walker(source, keep, observer).model(model_id, depth, from);
}

std::optional<std::vector<uint32_t>> read_gfx_obj_surfaces(std::span<const uint8_t> data) {
  constexpr size_t kCountOffset = 8;
  if (data.size() < kCountOffset + 1) return std::nullopt;
  const uint8_t b0 = data[kCountOffset];
  uint32_t count = 0;
  size_t ids_start = 0;
  if (b0 < 0x80) {
    count = b0;
    ids_start = kCountOffset + 1;
  } else if (b0 < 0xC0) {
    if (data.size() < kCountOffset + 2) return std::nullopt;
    count = (static_cast<uint32_t>(b0 & 0x3F) << 8) | data[kCountOffset + 1];
    ids_start = kCountOffset + 2;
  } else {
    if (data.size() < kCountOffset + 4) return std::nullopt;
    // High part most significant byte first, low 16 bits little-endian.
    count = (static_cast<uint32_t>(b0 & 0x3F) << 24) | (static_cast<uint32_t>(data[kCountOffset + 1]) << 16) |
            common::load_u16_le(&data[kCountOffset + 2]);
    ids_start = kCountOffset + 4;
  }
  // 64-bit so that no count can wrap the bound.
  if (static_cast<uint64_t>(data.size()) < ids_start + static_cast<uint64_t>(count) * 4) return std::nullopt;

  std::vector<uint32_t> ids;
  ids.reserve(count);  // safe: the ids are known to be present
  for (uint32_t i = 0; i < count; ++i) ids.push_back(common::load_u32_le(&data[ids_start + 4 * size_t{i}]));
  return ids;
}

}  // namespace dat
