// The manifest's own checks, reading shard files once each, the boot archive;
// the layouts' checks are in verify_layouts.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "common/json_bounds.h"
#include "dat/source.h"
#include "inspect/verify_checks.h"

namespace dist {

namespace fs = std::filesystem;

namespace verify_checks {

namespace paths = manifest::paths;

bool is_contained(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

Verifier::Verifier(VerifySource& source, const ProgressFn& progress) : source_(source), progress_(progress) {
  // Links are examined beneath the local folder only.
  if (const auto dir = source.local_dir()) {
    if (auto root = dist_files::Root::open(*dir)) root_.emplace(std::move(*root));
  }
}

VerifyReport Verifier::run() {
  auto text = source_.read(std::string(kManifestPath));
  if (!text) {
    problem(kManifestPath, text.error());
    return std::move(report_);
  }
  const std::string_view json(reinterpret_cast<const char*>(text->data()), text->size());
  const auto version = peek_version(json);
  if (!version) return std::move(report_);
  // The manifest of the layout its version names; not parsing is the one problem.
  const auto check = [this](const auto& parsed, std::string_view layout) {
    if (parsed) return verify_layout(*parsed);
    problem(kManifestPath, fmt::format("does not parse as a {} manifest: {}", layout, parsed.error().to_string()));
  };
  if (*version == 1) {
    check(manifest::parse_manifest(json), "flat");
  } else if (*version == 2) {
    check(manifest::parse_manifest_v2(json), "catalog");
  } else {
    problem(kManifestPath, fmt::format("unsupported manifest version {}", *version));
  }
  return std::move(report_);
}

void Verifier::problem(std::string_view path, std::string what) {
  report_.problems.push_back({std::string(path), std::move(what)});
}

void Verifier::tick(uint64_t bytes) {
  ++records_done_;
  bytes_done_ += bytes;
  if (progress_) progress_(Progress{kPhaseVerify, records_done_, records_total_, bytes_done_});
}

std::optional<uint64_t> Verifier::peek_version(std::string_view json) {
  if (auto bounded = common::check_json_bounds(json, {manifest::kMaxManifestBytes, common::kMaxJsonDepth}); !bounded) {
    problem(kManifestPath, bounded.error().to_string());
    return std::nullopt;
  }
  // Only the top-level `version` is kept; everything else is parsed (syntax
  // errors are found) but not built.
  const auto peeked = manifest::read_manifest_version(json);
  if (!peeked) {
    problem(kManifestPath, "is not valid JSON: " + peeked.error().to_string());
    return std::nullopt;
  }
  if (!peeked->is_object) {
    problem(kManifestPath, "is not a JSON object");
    return std::nullopt;
  }
  if (!peeked->version) {
    problem(kManifestPath, "has no unsigned integer `version`");
    return std::nullopt;
  }
  return *peeked->version;
}

// Reads the files of `paths` not read yet (through the source, concurrently
// where it can).
void Verifier::read_ahead(std::vector<std::string>& paths, std::vector<uint64_t>& recorded) {
  std::vector<std::string> wanted;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (files_.try_emplace(paths[i]).second) {
      wanted.push_back(std::move(paths[i]));
      sizes.push_back(recorded[i]);
    }
  }
  paths.clear();
  recorded.clear();
  source_.digest_many(wanted, sizes, [&](size_t i, std::expected<FileDigest, std::string> result) {
    ShardFileInfo& info = files_[wanted[i]];
    if (!result) {
      info.failure = std::move(result.error());
      return;
    }
    info.present = true;
    info.size = result->size;
    info.digest = result->sha256;
    info.hashed = result->hashed;
  });
}

bool Verifier::used(const std::string& rel) const {
  const auto it = files_.find(rel);
  return it != files_.end() && it->second.used;
}

// The verdict on one shard file; its read failure is reported when a
// record first reaches it.
const ShardFileInfo& Verifier::shard_file(const std::string& rel, uint64_t recorded) {
  if (!files_.contains(rel)) {
    std::vector<std::string> one{rel};
    std::vector<uint64_t> size{recorded};
    read_ahead(one, size);
  }
  ShardFileInfo& info = files_[rel];
  if (!info.used) {
    info.used = true;
    if (!info.present) problem(rel, info.failure);
  }
  return info;
}

std::optional<dat::QraReader> Verifier::verify_boot(const std::string& url, uint64_t size, const std::string& sha256) {
  if (!is_contained(url)) {
    problem(kManifestPath, fmt::format("boot_pack url \"{}\" leads outside the directory", url));
    return std::nullopt;
  }
  auto bytes = source_.read(url);
  if (!bytes) {
    problem(url, bytes.error());
    return std::nullopt;
  }
  bool intact = true;
  if (bytes->size() != size) {
    problem(url, fmt::format("size {}, manifest says {}", bytes->size(), size));
    intact = false;
  }
  const std::string actual = manifest::sha256_hex(*bytes);
  if (actual != sha256) {
    problem(url, fmt::format("SHA-256 is {}, manifest says {}", actual, sha256));
    intact = false;
  }
  auto reader = dat::QraReader::from_source(std::make_unique<dat::MemorySource>(std::move(*bytes)));
  if (!reader) {
    problem(url, "does not open as a packed archive: " + reader.error().to_string());
    return std::nullopt;
  }
  report_.boot_record_count = reader->header().entry_count;
  if (!intact) return std::nullopt;
  // A small record may decompress to gigabytes: the bodies checked are
  // charged to a budget, one at a time.
  reader->set_memory_budget(&boot_budget_);
  return std::move(*reader);
}

}  // namespace verify_checks

VerifyReport verify_distribution(VerifySource& source, const ProgressFn& progress) {
  return verify_checks::Verifier(source, progress).run();
}

}  // namespace dist
