/*
 * Builds the boot pack. First it makes a keep set from a fixed list of portal records, the
 * landblocks around a spawn point and the models those landblocks place. Then it writes the
 * bundle's records named in that set into a QRA archive. compute_boot_keep_set reports each root,
 * fetch failure and walk step to an optional observer, and write_boot_pack_to uses LossCounter as
 * that observer to fill BootLosses. The archive is written under a temporary name, synced and
 * committed, then re-read so the recorded size and digest match the file on disk.
 */
#include "dist/shard/boot_pack.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>

#include "common/io.h"
#include "common/try.h"
#include "dat/archive.h"
#include "dat/file_type/landblock.h"
#include "dat/walk.h"
#include "dist/fs/distribution_dir.h"
#include "manifest/layout_paths.h"

namespace dist {

namespace fs = std::filesystem;

namespace {

// Records the boot pack always tries to carry: the character-generation table
// and the other start-up tables of the portal namespace.
constexpr std::array<uint32_t, 6> kPortalEssentials = {0x0E000002, 0x0E000007, 0x0E000004,
                                                      0x0E00000E, 0x0E000018, 0x4D4F544B};

}  // namespace

// Bits 8-15 of the spawn give x and bits 0-7 give y; higher bits are ignored. Neighbors outside
// 0..255 are dropped: spawn 0x0012 (x 0, y 0x12) yields six cells, 0x0011, 0x0012, 0x0013, 0x0111,
// 0x0112 and 0x0113.
std::vector<uint32_t> spawn_neighborhood_cells(uint32_t spawn) {
  const int x = static_cast<int>((spawn >> 8) & 0xFF);
  const int y = static_cast<int>(spawn & 0xFF);
  std::vector<uint32_t> cells;
  cells.reserve(9);
  for (int dx = -1; dx <= 1; ++dx) {
    const int nx = x + dx;
    if (nx < 0 || nx > 255) continue;
    for (int dy = -1; dy <= 1; ++dy) {
      const int ny = y + dy;
      if (ny < 0 || ny > 255) continue;
      cells.push_back((static_cast<uint32_t>(nx) << 8) | static_cast<uint32_t>(ny));
    }
  }
  return cells;
}

KeepSet compute_boot_keep_set(const InputBundle& bundle, uint32_t spawn) {
  // Uses the bundle's records as the source, with no observer.
  return compute_boot_keep_set(BundleSource(bundle.records), spawn, nullptr);
}

KeepSet compute_boot_keep_set(const dat::ResourceSource& source, uint32_t spawn, BootKeepObserver* observer) {
  KeepSet keep;
  const auto add_root = [&](std::string_view ns, uint32_t id, BootRoot kind, uint32_t landblock) {
    dat::ResourceKey key{std::string(ns), id};
    // A key already kept is not added again; the observer still hears of it, with added false.
    const bool added = keep.insert(key).second;
    if (observer) observer->root(key, kind, landblock, added);
  };
  for (uint32_t id : kPortalEssentials) add_root(kPortalNamespace, id, BootRoot::Essential, 0);

  const std::vector<uint32_t> cells = spawn_neighborhood_cells(spawn);
  for (uint32_t lb : cells) {
    // Each cell adds two roots, its number shifted into the high 16 bits with low parts 0xFFFF
    // (tagged Terrain) and 0xFFFE (tagged LandblockInfo); cell 0x1234 gives 0x1234FFFF and
    // 0x1234FFFE.
    add_root(kCellNamespace, (lb << 16) | 0xFFFF, BootRoot::Terrain, lb);
    add_root(kCellNamespace, (lb << 16) | 0xFFFE, BootRoot::LandblockInfo, lb);
  }

  for (uint32_t lb : cells) {
    const dat::ResourceKey info_key{std::string(kCellNamespace), (lb << 16) | 0xFFFE};
    auto bytes = source.get_file_by_key(info_key);
    // A missing or undecodable info record keeps its own roots in the set but adds nothing reached
    // through it.
    if (!bytes) {
      if (observer) observer->fetch_failed(info_key, bytes.error());
      continue;
    }
    auto info = dat::LandblockInfo::unpack(*bytes);
    if (!info) {  // an undecodable info record only contributes itself
      if (observer) observer->landblock_info_undecodable(info_key, info.error().to_string());
      continue;
    }
    bytes->clear();
    // Objects and buildings are each walked from their model id at depth 0, with an edge naming
    // the info record they came from; walk_model adds what it reaches to `keep`.
    for (const auto& object : info->objects) {
      dat::walk_model(source, object.id, keep, 0, dat::WalkEdge{dat::WalkRole::PlacedObject, info_key, 0}, observer);
    }
    for (const auto& building : info->buildings) {
      dat::walk_model(source, building.model_id, keep, 0, dat::WalkEdge{dat::WalkRole::Building, info_key, 0},
                      observer);
    }
  }
  return keep;
}

namespace {

// Counts what the keep set names but the boot pack cannot carry.
class LossCounter final : public BootKeepObserver {
 public:
  void landblock_info_undecodable(const dat::ResourceKey&, const std::string&) override {
    ++losses.undecodable_landblock_infos;
  }
  void reached(const dat::ResourceKey& key, const dat::WalkEdge&, bool added) override {
    // Only keys a walk newly added are recorded, so each one is checked against the bundle once.
    if (added) walked.push_back(key);
  }
  void undecodable(const dat::ResourceKey&, const std::string&) override { ++losses.undecodable_references; }

  BootLosses losses;
  std::vector<dat::ResourceKey> walked;  // keys first reached by a walk
};

}  // namespace

std::expected<manifest::BootPack, ToolError> write_boot_pack_to(const InputBundle& bundle, uint32_t spawn,
                                                                DistributionDir& out, const ProgressFn& progress,
                                                                BootLosses* losses) {
  const std::string_view boot_name = manifest::paths::kBootPackFile;
  const fs::path boot_path = out.out_dir / boot_name;
  // A refused symlink becomes a validation error; any other file-system failure becomes a write
  // error for the boot pack path.
  const auto qra_failure = [&](const output_fs::FsError& error) {
    if (error.symlink) return ToolError::validation(output_fs::symlink_refusal(error.path));
    return ToolError::qra_write(boot_path, dat::DatError(common::IoError::from_errno(error.code)).to_string());
  };
  // Written under a temporary name and renamed into place once finished and
  // flushed; the writer gets its own descriptor of the file, so this one
  // stays open for the flush.
  auto temp = output_fs::TempFile::create(out.root, boot_name);
  if (!temp) return std::unexpected(qra_failure(temp.error()));
  const int writer_fd = ::fcntl(temp->fd(), F_DUPFD_CLOEXEC, 0);
  if (writer_fd < 0) return std::unexpected(qra_failure(output_fs::FsError::os(errno, out.root.child(boot_name))));
  auto writer = dat::QraStreamWriter::adopt(writer_fd);
  if (!writer) return std::unexpected(ToolError::qra_write(boot_path, writer.error().to_string()));

  LossCounter counter;
  // The observer is passed only when losses are asked for.
  const KeepSet keep = compute_boot_keep_set(BundleSource(bundle.records), spawn, losses ? &counter : nullptr);
  if (losses) {
    *losses = counter.losses;
    for (const dat::ResourceKey& key : counter.walked) {
      // A walked key absent from the bundle counts as a missing reference; roots are not counted
      // here.
      if (!bundle.records.contains(std::pair<std::string_view, uint32_t>(key.label, key.file_id))) {
        ++losses->missing_references;
      }
    }
  }

  manifest::BootPack pack;
  pack.url = std::string(boot_name);
  // One reusable probe key: a membership test per record without allocating.
  dat::ResourceKey probe;
  uint64_t bytes = 0;
  const uint64_t total = keep.size();
  // Records come in bundle order. A kept key with no record in the bundle is simply not written,
  // so the progress count can stop short of `total`.
  for (const auto& [key, body] : bundle.records) {
    probe.label.assign(key.first);
    probe.file_id = key.second;
    if (!keep.contains(probe)) continue;
    auto added = writer->add(key.first, key.second, 0, std::span<const uint8_t>(body));
    if (!added) return std::unexpected(ToolError::qra_write(boot_path, added.error().to_string()));
    // `covers` lists the shard key of each written record, in write order.
    pack.covers.push_back(manifest::format_shard_key(key.first, key.second));
    bytes += body.size();
    report(progress, kPhaseBoot, pack.covers.size(), total, bytes);
  }
  // The archive is finished before the temporary file is synced and committed.
  auto finished = std::move(*writer).finish();
  if (!finished) return std::unexpected(ToolError::qra_write(boot_path, finished.error().to_string()));
  if (auto synced = temp->sync(); !synced) return std::unexpected(qra_failure(synced.error()));
  // An identical boot.qra from an earlier run stays as it is.
  if (auto placed = temp->commit_unless_same(out.guard); !placed) return std::unexpected(qra_failure(placed.error()));

  // The size and digest describe the bytes on disk under the final name.
  auto file = output_fs::read_file(out.root, boot_name);
  if (!file) {
    if (file.error().symlink) return std::unexpected(ToolError::validation(output_fs::symlink_refusal(file.error().path)));
    return std::unexpected(ToolError::validation("re-read boot pack " + qpath(boot_path) + ": " +
                                                 common::os_error_text(file.error().code)));
  }
  pack.size = file->size();
  pack.sha256 = manifest::sha256_hex(*file);
  return pack;
}

// Opens the distribution at `out_dir` and writes into it, without counting losses.
std::expected<manifest::BootPack, ToolError> write_boot_pack(const InputBundle& bundle, uint32_t spawn,
                                                             const fs::path& out_dir, const ProgressFn& progress) {
  auto out = TRY(open_distribution(out_dir));
  return write_boot_pack_to(bundle, spawn, *out, progress);
}

}  // namespace dist
