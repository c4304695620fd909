/*
 * Inspects a distribution served over HTTP(S) through the client library. remote_dist_index builds
 * the same DistIndex a local folder gives, from a flat manifest or from a catalog manifest and its
 * per-namespace catalogs. RemoteStore serves record bytes by key from that index, and the records
 * the boot pack lists are fetched in one batch before explain_boot_pack reads them.
 * describe_remote_distribution adds the release record, whether its signature is present, and the
 * boot pack's entry count. open_remote_release_operand turns a URL into a ReleaseView, reading a
 * release's manifest and catalogs through PinnedReader so each must match the size and SHA-256 its
 * record gives.
 */
#include "dist/inspect/remote.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/try.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"
#include "release/record.h"
#include "dist/inspect/release_ops.h"

namespace dist {

namespace paths = manifest::paths;

namespace {

// The most bytes accepted for a release record or its signature file.
constexpr uint64_t kRecordLimit = uint64_t{16} << 20;

// A transfer's failure; NotFound stays NotFound, anything else is Remote.
Error client_error(const client::ClientError& error) {
  // NotFound keeps its kind, so callers can treat a missing file as absent rather than fatal.
  if (error.kind() == client::ClientError::Kind::NotFound) return Error::not_found({}, error.to_string());
  return Error::remote(error.to_string());
}

std::string signature_path(std::string_view record_path) {
  return std::string(record_path) + std::string(paths::kSignatureSuffix);
}

// One file through `fetch_files` of a Fetcher or a Distribution.
template <typename Source>
std::expected<std::vector<uint8_t>, client::ClientError> fetch_one(Source& source, client::FileSpec spec) {
  // The result starts as an Io error, so a fetch that never calls back still yields a failure.
  std::expected<std::vector<uint8_t>, client::ClientError> result =
      std::unexpected(client::ClientError(client::ClientError::Kind::Io, spec.path + ": not fetched"));
  // Only one spec is passed, so the callback's index is ignored.
  source.fetch_files(std::span(&spec, 1), [&](size_t, std::expected<client::FileBody, client::ClientError> body) {
    if (body) {
      result = std::move(body->bytes);
    } else {
      result = std::unexpected(std::move(body.error()));
    }
  });
  return result;
}

client::FileSpec record_spec(std::string path) {
  client::FileSpec spec;
  spec.path = std::move(path);
  // Record and signature fetches are capped at 16 << 20 bytes, 16 MiB.
  spec.limit = kRecordLimit;
  return spec;
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool is_not_found(const client::ClientError& error) { return error.kind() == client::ClientError::Kind::NotFound; }

// Reads the files of a release view through a Fetcher: those the release
// record names must have the size and SHA-256 it gives them.
class PinnedReader {
 public:
  PinnedReader(client::Fetcher& fetcher, uint64_t limit) : fetcher_(&fetcher), limit_(limit) {}

  // A later pin of the same path replaces the earlier one.
  void pin(const std::string& path, uint64_t size, const std::string& sha256) { pins_[path] = {size, sha256}; }
  // The manifest and catalogs are pinned, not the boot pack; a release view reads only the
  // manifest and the catalogs.
  void pin(const release::ReleaseRecord& record) {
    pin(record.manifest.url, record.manifest.size, record.manifest.sha256);
    for (const release::CatalogRef& c : record.catalogs) pin(c.url, c.size, c.sha256);
  }

  std::expected<std::string, Error> operator()(const std::string& path) const {
    client::FileSpec spec;
    spec.path = path;
    spec.limit = limit_;
    // A pinned path carries its size and digest in the spec for the fetcher to check; any other
    // path is fetched with only the byte limit.
    if (const auto it = pins_.find(path); it != pins_.end()) {
      spec.size = it->second.first;
      spec.digest_hex = it->second.second;
    }
    auto bytes = fetch_one(*fetcher_, std::move(spec));
    if (!bytes) return std::unexpected(client_error(bytes.error()));
    return as_text(*bytes);
  }

 private:
  client::Fetcher* fetcher_;
  uint64_t limit_;
  std::map<std::string, std::pair<uint64_t, std::string>> pins_;
};

// The release a record fetched from `path` describes, its manifest and
// catalogs checked against it.
std::expected<ReleaseView, Error> view_of_record(client::Fetcher& fetcher, const std::string& path,
                                                     std::string_view text, const std::optional<std::string>& id,
                                                     uint64_t limit) {
  auto record = release::parse_release(text);
  if (!record) {
    return std::unexpected(Error::corrupt(fetcher.url_of(path), record.error().message()));
  }
  // When a release id was asked for, the record must name that same id.
  if (id && record->id != *id) {
    return std::unexpected(
        Error::corrupt(fetcher.url_of(path), fmt::format("names the release {}", record->id)));
  }
  PinnedReader reader(fetcher, limit);
  reader.pin(*record);
  return load_release_view(std::cref(reader), *record);
}

}  // namespace

std::expected<DistIndex, Error> remote_dist_index(client::Distribution& dist) {
  DistIndex index;
  // A flat manifest lists every record itself, and index_flat_manifest fills the index from it.
  if (const manifest::Manifest* m = dist.flat_manifest()) {
    TRY_VOID(index_flat_manifest(index, *m, dist.manifest_url(), false));
    return index;
  }
  const manifest::ManifestV2* m = dist.catalog_manifest();
  if (m == nullptr) return std::unexpected(Error::corrupt(dist.manifest_url(), "no manifest of either layout"));
  take_manifest_header(index, *m);
  index.namespaces = m->namespaces;
  // Catalog layout: every namespace's catalog is fetched and each entry's shard path resolved; the
  // first failure aborts the whole index.
  for (const std::string& ns : m->namespaces) {
    auto catalog = dist.catalog(ns);
    if (!catalog) return std::unexpected(client_error(catalog.error()));
    for (const manifest::CatalogEntry& entry : (*catalog)->entries()) {
      auto shard = dist.shard_path(entry.sha256_prefix);
      if (!shard) return std::unexpected(client_error(shard.error()));
      index.records.emplace(RecordKey(ns, entry.file_id), DistRecord{std::move(*shard), entry.size});
    }
  }
  return index;
}

void RemoteStore::prefetch(std::span<const dat::ResourceKey> keys) {
  std::vector<std::string> wanted;
  std::vector<RecordKey> wanted_keys;
  for (const dat::ResourceKey& key : keys) {
    // Keys the index does not know are left out, so only records the distribution has are
    // requested.
    if (size_of(key)) {
      wanted.push_back(manifest::format_shard_key(key.label, key.file_id));
      wanted_keys.emplace_back(key.label, key.file_id);
    }
  }
  auto results = dist_->get_many(wanted);
  // Results line up by index with wanted. A failed fetch is skipped, leaving that record to a
  // single get later; insert_or_assign replaces any body fetched before.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) fetched_.insert_or_assign(std::move(wanted_keys[i]), std::move(results[i]->body));
  }
}

dat::DatResult<std::vector<uint8_t>> RemoteStore::get_file_by_key(const dat::ResourceKey& key) const {
  if (!size_of(key)) return std::unexpected(dat::DatError::other(fmt::format("distribution lacks {}", key_text(key))));
  const auto it = fetched_.find(std::pair<std::string_view, uint32_t>(key.label, key.file_id));
  // A prefetched body is served from the cache and stays there for later calls.
  if (it != fetched_.end()) return it->second;
  // A record that was not prefetched is fetched on its own.
  auto record = dist_->get(manifest::format_shard_key(key.label, key.file_id));
  if (!record) return std::unexpected(dat::DatError::other(record.error().to_string()));
  return std::move(record->body);
}

std::optional<uint64_t> RemoteStore::size_of(const dat::ResourceKey& key) const {
  // A key absent from the index yields no size; prefetch and get_file_by_key use this as the test
  // of whether the distribution has a record.
  const auto it = index_->records.find(std::pair<std::string_view, uint32_t>(key.label, key.file_id));
  if (it == index_->records.end()) return std::nullopt;
  return it->second.size;
}

std::expected<RemoteExplanation, Error> explain_remote_distribution(const std::string& url,
                                                                        uint32_t spawn_landblock) {
  auto dist = client::Distribution::open(url);
  if (!dist) return std::unexpected(client_error(dist.error()));
  const DistIndex index = TRY(remote_dist_index(*dist));
  return explain_opened_distribution(*dist, index, spawn_landblock);
}

RemoteExplanation explain_opened_distribution(client::Distribution& dist, const DistIndex& index,
                                              uint32_t spawn_landblock) {
  RemoteStore store(dist, index);
  // The boot pack holds the records the explanation will read (when it was
  // built around the same landblock): fetch their shards all at once.
  RemoteExplanation out;
  auto boot = dist.boot_pack();
  if (boot) {
    // If the boot index cannot be read, the prefetch is skipped; the explanation still runs,
    // fetching records one by one.
    if (auto entries = boot->read_index()) {
      std::vector<dat::ResourceKey> keys;
      for (const dat::QraEntry& entry : *entries) {
        // Entries without a namespace id are not prefetched.
        if (auto ns = entry.namespace_id()) keys.push_back(dat::ResourceKey{std::string(ns->as_str()), entry.file_id});
      }
      store.prefetch(keys);
    }
  }
  out.explanation = explain_boot_pack(store, spawn_landblock);
  // The note compares the explanation with the boot pack, or carries the boot pack's error when it
  // did not open.
  if (boot) {
    out.note = boot_pack_disagreement(out.explanation, *boot, dist.url_of(index.boot_url));
  } else {
    out.note = boot.error().to_string();
  }
  return out;
}

std::expected<DistInfo, Error> describe_remote_distribution(const std::string& url) {
  auto dist = client::Distribution::open(url);
  if (!dist) return std::unexpected(client_error(dist.error()));
  const DistIndex index = TRY(remote_dist_index(*dist));
  DistInfo info = summarize_dist_index(index);

  const std::string record_path(paths::kReleaseFile);
  auto record = fetch_one(*dist, record_spec(record_path));
  // A missing release record is fine and leaves the release fields unset; any other fetch failure
  // fails the call.
  if (record) {
    // The signature is fetched only for a record with a string id; not found means absent, and any
    // other failure fails the call.
    if (take_release_record(as_text(*record), info)) {
      auto signature = fetch_one(*dist, record_spec(signature_path(record_path)));
      if (!signature && !is_not_found(signature.error())) return std::unexpected(client_error(signature.error()));
      info.signature_present = signature.has_value();
    }
  } else if (!is_not_found(record.error())) {
    return std::unexpected(client_error(record.error()));
  }

  // A boot pack that does not open is recorded as boot_problem, not returned as an error.
  auto boot = dist->boot_pack();
  if (boot) {
    take_boot_index(*boot, info);
  } else {
    info.boot_problem = boot.error().to_string();
  }
  return info;
}

std::expected<ReleaseView, Error> open_remote_release_operand(const std::string& url) {
  // ROOT/releases/<id>, with or without a closing '/': a release of ROOT.
  std::string_view trimmed = url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string root = url;
  std::optional<std::string> id;
  // Example: "ROOT/releases/ID/" trims to "ROOT/releases/ID"; if ID is a release id and the part
  // before it is paths::kReleasesDir, id becomes ID and root "ROOT/", keeping its slash. Any other
  // URL is used whole as the root.
  const size_t last = trimmed.rfind('/');
  if (last != std::string_view::npos && release::is_release_id(trimmed.substr(last + 1))) {
    const std::string_view parent = trimmed.substr(0, last);
    const size_t before = parent.rfind('/');
    if (before != std::string_view::npos && parent.substr(before + 1) == paths::kReleasesDir) {
      id = std::string(trimmed.substr(last + 1));
      root = std::string(parent.substr(0, before + 1));
    }
  }

  const client::Options options;
  auto fetcher = client::Fetcher::create(root, options);
  if (!fetcher) return std::unexpected(client_error(fetcher.error()));
  // Manifests and catalogs are read through one reader, so it gets the larger of the two default
  // limits.
  const uint64_t limit = std::max(options.max_manifest_bytes, options.max_catalog_bytes);

  const std::string record_path =
      id ? paths::release_path(*id, paths::kReleaseFile) : std::string(paths::kReleaseFile);
  auto record = fetch_one(*fetcher, record_spec(record_path));
  if (record) return view_of_record(*fetcher, record_path, as_text(*record), id, limit);
  // A release asked for by id that is not found gets a not-found error naming the id and the root.
  if (id && is_not_found(record.error())) {
    return std::unexpected(Error::not_found({}, fmt::format("no release {} at {}", *id, fetcher->root())));
  }
  // With an id, or for any failure other than not found, the client error is returned.
  if (id || !is_not_found(record.error())) return std::unexpected(client_error(record.error()));
  // A distribution without release records: its live manifest.
  const PinnedReader reader(*fetcher, limit);
  return load_live_view(std::cref(reader));
}

std::expected<ReleaseView, Error> open_diff_operand(const std::string& operand) {
  // An operand client::is_url accepts is opened remotely; any other is opened as a local operand.
  if (client::is_url(operand)) return open_remote_release_operand(operand);
  return open_release_operand(operand);
}

}  // namespace dist
