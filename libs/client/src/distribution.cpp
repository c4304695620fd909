/*
 * Opens a distribution from its root URL or path and serves shard bodies, catalogs and the boot
 * pack, each checked against the size and SHA-256 (or SHA-256 prefix) the manifest, a catalog or
 * the caller's pins record. Fetcher owns the roots (the primary, then each mirror), the transfer
 * pool and the memory budget; Distribution::Impl holds a Fetcher plus the parsed manifest and the
 * catalogs loaded so far. Distribution::open must succeed before anything else: it reads the
 * manifest once and settles the layout, flat or catalog. Each public Distribution call then takes
 * Impl's mutex, so calls on one Distribution run one at a time, and every fetch passes through
 * Fetcher::fetch_files under Fetcher's own mutex.
 */
#include "client/distribution.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <set>

#include "cache.h"
#include "common/budget.h"
#include "common/hex.h"
#include "common/json_bounds.h"
#include "dat/source.h"
#include "manifest/layout_paths.h"
#include "transfer.h"

namespace client {

bool is_url(std::string_view source) {
  const auto scheme = [source](std::string_view prefix) {
    if (source.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      // The prefixes are all lowercase, so lowering only the source's byte is enough; the unsigned
      // char cast keeps bytes above 0x7F defined for std::tolower.
      if (std::tolower(static_cast<unsigned char>(source[i])) != prefix[i]) return false;
    }
    return true;
  };
  return scheme("http://") || scheme("https://") || scheme("file://");
}


namespace paths = manifest::paths;

namespace {

std::string prefixed(std::string_view label, std::string_view rest) {
  // An empty label (the boot pack, or any spec that names no key) leaves the message as the URL
  // and fault alone, with no leading ": ".
  if (label.empty()) return std::string(rest);
  return fmt::format("{}: {}", label, rest);
}

// One error from every root that failed: "label: url: what[; url: what]...".
ClientError outcome_error(std::string_view label, const detail::Outcome& outcome) {
  std::string text;
  for (const auto& [url, failure] : outcome.failures) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}", url, failure.what);
  }
  // The kind comes from the first failure, so in the example above the error is NotFound even
  // though the second root timed out; an outcome with no failures at all falls back to Io.
  const auto kind = outcome.failures.empty() ? ClientError::Kind::Io : outcome.failures.front().second.kind;
  return ClientError(kind, prefixed(label, text));
}

// A loaded catalog keeps its raw bytes alongside the decoded form, so catalog_bytes can hand out
// exactly what was served.
struct CatalogSlot {
  std::vector<uint8_t> bytes;
  manifest::NamespaceCatalog catalog;
};

}  // namespace

// Fetcher's state; the mutex lets only one batch of fetches run at a time through a shared
// Fetcher.
struct Fetcher::Impl {
  detail::Root primary;
  std::unique_ptr<detail::Transfers> transfers;
  // What the bodies being fetched (and get_many's cache hits) will hold.
  std::unique_ptr<common::MemoryBudget> budget;
  std::mutex mutex;

  std::string url_of(std::string_view path) const { return detail::join(primary, path); }

  // Fetches `files`; unsafe paths fail at once without a request.
  void fetch(std::span<const FileSpec> files, const FileDone& done) {
    std::vector<detail::Request> requests;
    std::vector<size_t> origin;
    for (size_t i = 0; i < files.size(); ++i) {
      const FileSpec& f = files[i];
      if (!paths::is_safe_relative_path(f.path)) {
        done(i, std::unexpected(ClientError(
                    ClientError::Kind::Manifest,
                    prefixed(f.label, fmt::format("{}: path \"{}\" leads outside the distribution", url_of(""), f.path)))));
        continue;
      }
      // The transfer's byte limit is the recorded size when there is one, else the spec's limit. A
      // spec with size 1000 is cut off at 1000 bytes; one with no size and a 4 MiB limit may grow
      // to 4 MiB, and its size is then left unchecked.
      requests.push_back(detail::Request{f.path, f.size ? *f.size : f.limit, f.size});
      // origin maps each request back to its position in `files`, because rejected unsafe paths
      // leave gaps; done always receives the index into `files`, never the request index.
      origin.push_back(i);
    }
    if (requests.empty()) return;
    const auto check = [&](size_t index, std::span<const uint8_t> bytes) -> std::optional<detail::Failure> {
      const FileSpec& f = files[origin[index]];
      // The size is checked before the digest, so a body of the wrong length reports SizeMismatch
      // without being hashed.
      if (f.size && bytes.size() != *f.size) {
        return detail::Failure{ClientError::Kind::SizeMismatch,
                               fmt::format("size {}, expected {}", bytes.size(), *f.size)};
      }
      if (!f.digest_hex.empty()) {
        const std::string actual = manifest::sha256_hex(bytes);
        // digest_hex may be a full 64-digit digest (flat layout, pins) or a 32-digit prefix
        // (catalog layout); starts_with accepts both, and the message shortens the actual digest
        // to the same length so the two values line up.
        if (!actual.starts_with(f.digest_hex)) {
          return detail::Failure{ClientError::Kind::DigestMismatch,
                                 fmt::format("sha256 mismatch (expected {}, got {})", f.digest_hex,
                                             actual.substr(0, std::min(actual.size(), f.digest_hex.size())))};
        }
      }
      return std::nullopt;
    };
    transfers->run(requests, check, [&](size_t index, detail::Outcome outcome) {
      const FileSpec& f = files[origin[index]];
      if (outcome.ok) {
        done(origin[index], FileBody{std::move(outcome.ok->bytes), std::move(outcome.ok->url)});
      } else {
        done(origin[index], std::unexpected(outcome_error(f.label, outcome)));
      }
    });
  }

  std::expected<FileBody, ClientError> fetch_one(const FileSpec& spec) {
    std::optional<std::expected<FileBody, ClientError>> result;
    // Wraps fetch for a single spec. It relies on fetch reporting that spec through done before it
    // returns; result is dereferenced unconditionally afterwards.
    fetch(std::span(&spec, 1), [&](size_t, std::expected<FileBody, ClientError> r) { result = std::move(r); });
    return std::move(*result);
  }

};

Fetcher::Fetcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Fetcher::Fetcher(Fetcher&&) noexcept = default;
Fetcher& Fetcher::operator=(Fetcher&&) noexcept = default;
Fetcher::~Fetcher() = default;

// The primary root comes first in the list, followed by each mirror in order. Any source or mirror
// that does not parse fails the whole create with that root's error.
std::expected<Fetcher, ClientError> Fetcher::create(std::string_view source, const Options& options) {
  auto primary = detail::parse_root(source);
  if (!primary) return std::unexpected(primary.error());
  std::vector<detail::Root> roots{*primary};
  for (const std::string& mirror : options.mirrors) {
    auto root = detail::parse_root(mirror);
    if (!root) return std::unexpected(root.error());
    roots.push_back(std::move(*root));
  }
  auto impl = std::make_unique<Impl>();
  impl->primary = *primary;
  // A max_memory of 0 selects the library's default budget rather than a zero budget.
  impl->budget = std::make_unique<common::MemoryBudget>(options.max_memory != 0 ? options.max_memory
                                                                                : common::default_memory_budget());
  impl->transfers = std::make_unique<detail::Transfers>(
      std::move(roots),
      detail::TransferSettings{std::max(options.jobs, 1u), options.timeout_seconds, options.retries,
                               options.backoff_seconds, options.max_backoff_seconds, options.min_bytes_per_second,
                               options.ca_file},
      impl->budget.get());
  return Fetcher(std::move(impl));
}

const std::string& Fetcher::root() const { return impl_->primary.base; }
std::string Fetcher::url_of(std::string_view path) const { return impl_->url_of(path); }
void Fetcher::fetch_files(std::span<const FileSpec> files, const FileDone& done) {
  std::lock_guard lock(impl_->mutex);
  impl_->fetch(files, done);
}

struct Distribution::Impl {
  Impl(Options o, Fetcher f) : options(std::move(o)), fetcher(std::move(f)) {}
  Options options;
  Fetcher fetcher;
  // A second parse of the same source, kept so URLs in messages are built against the primary root
  // without reaching into the Fetcher.
  detail::Root primary;
  std::mutex mutex;
  // After a successful open, exactly one of flat and v2 is set, matching layout; methods that read
  // v2 are reached only in the catalog layout.
  Layout layout = Layout::Flat;
  std::vector<uint8_t> manifest_bytes;
  std::string manifest_path;  // root-relative, as read
  std::optional<manifest::Manifest> flat;
  std::optional<manifest::ManifestV2> v2;
  // std::less<> allows lookups by string_view without building a std::string. Entries are only
  // ever added, never erased, so pointers to a catalog stay valid for the Distribution's lifetime.
  std::map<std::string, CatalogSlot, std::less<>> catalogs;

  std::string url_of(std::string_view path) const { return detail::join(primary, path); }
  void fetch(std::span<const FileSpec> files, const FileDone& done) { fetcher.fetch_files(files, done); }
  std::expected<FileBody, ClientError> fetch_one(const FileSpec& spec) {
    std::optional<std::expected<FileBody, ClientError>> result;
    fetch(std::span(&spec, 1), [&](size_t, std::expected<FileBody, ClientError> r) { result = std::move(r); });
    return std::move(*result);
  }

  std::expected<std::string, ClientError> catalog_path(std::string_view ns) const {
    // A manifest without catalog_url_template falls back to the library's default template; the
    // namespace is slugged before it is substituted.
    const std::string tmpl = v2->catalog_url_template.value_or(std::string(paths::kCatalogUrlTemplate));
    std::string path = paths::expand_catalog_template(tmpl, manifest::namespace_slug(ns));
    if (!paths::is_safe_relative_path(path)) {
      return std::unexpected(ClientError(
          ClientError::Kind::Manifest,
          fmt::format("{}: catalog path \"{}\" of namespace \"{}\" leads outside the distribution",
                      url_of(manifest_path), path, ns)));
    }
    return path;
  }

  std::expected<std::string, ClientError> shard_path(std::span<const uint8_t, 16> prefix) const {
    // The 16-byte prefix becomes 32 lowercase hex digits in the template; the safety check runs on
    // the expanded path, since the substitution could change where the path leads.
    std::string path = paths::expand_shard_template(v2->shard_url_template, manifest::hex_lower(prefix));
    if (!paths::is_safe_relative_path(path)) {
      return std::unexpected(ClientError(ClientError::Kind::Manifest,
                                         fmt::format("{}: shard_url_template \"{}\" leads outside the distribution",
                                                     url_of(manifest_path), v2->shard_url_template)));
    }
    return path;
  }

  bool has_namespace(std::string_view ns) const {
    // The binary search is quick when the namespace list is sorted, and the linear find still
    // answers correctly when it is not.
    return std::binary_search(v2->namespaces.begin(), v2->namespaces.end(), ns) ||
           std::find(v2->namespaces.begin(), v2->namespaces.end(), ns) != v2->namespaces.end();
  }

  // Loads the catalogs of `wanted` not loaded yet, concurrently; returns the
  // failures by namespace.
  std::map<std::string, ClientError> load_catalogs(const std::set<std::string>& wanted) {
    std::map<std::string, ClientError> failed;
    std::vector<FileSpec> specs;
    std::vector<std::string> names;
    for (const std::string& ns : wanted) {
      // Namespaces already loaded are skipped, so repeated calls fetch nothing new; a namespace
      // that failed is not stored and is tried again on the next call.
      if (catalogs.contains(ns)) continue;
      if (!has_namespace(ns)) {
        failed.emplace(ns, ClientError(ClientError::Kind::NotInDistribution,
                                       fmt::format("namespace \"{}\" is not in the distribution", ns)));
        continue;
      }
      const Pinned& pinned = options.pinned;
      FileSpec spec;
      // A pinned path (a kept release's copy of the catalog) replaces the template path entirely,
      // so a bad template does not matter for a pinned namespace.
      if (auto copy = pinned.catalog_path.find(ns); copy != pinned.catalog_path.end()) {
        spec.path = copy->second;
      } else {
        auto path = catalog_path(ns);
        if (!path) {
          failed.emplace(ns, path.error());
          continue;
        }
        spec.path = *path;
      }
      spec.limit = options.max_catalog_bytes;
      // Pins add a digest and size check on top of the byte limit; without pins a catalog is only
      // bounded by max_catalog_bytes.
      if (auto pin = pinned.catalog_sha256.find(ns); pin != pinned.catalog_sha256.end()) spec.digest_hex = pin->second;
      if (auto pin = pinned.catalog_size.find(ns); pin != pinned.catalog_size.end()) spec.size = pin->second;
      specs.push_back(std::move(spec));
      names.push_back(ns);
    }
    // names runs parallel to specs, so the callback's index i identifies the namespace. Failures
    // from the earlier loop and from this fetch are gathered in the same map.
    fetch(specs, [&](size_t i, std::expected<FileBody, ClientError> result) {
      if (!result) {
        failed.emplace(names[i], std::move(result.error()));
        return;
      }
      auto decoded = manifest::NamespaceCatalog::read_from(result->bytes, names[i]);
      if (!decoded) {
        failed.emplace(names[i], ClientError(ClientError::Kind::Catalog,
                                             fmt::format("{}: does not decode: {}", result->url, decoded.error().to_string())));
        return;
      }
      catalogs.emplace(names[i], CatalogSlot{std::move(result->bytes), std::move(*decoded)});
    });
    return failed;
  }

  // Where the record `parsed` names is and what its shard must hold; the
  // catalog must be loaded (catalog layout). `key` is the key as the caller
  // gave it, for messages.
  std::expected<FileSpec, ClientError> resolve(std::string_view key, const manifest::ShardKey& parsed) const {
    const auto not_held = [&](std::string_view why) {
      return std::unexpected(ClientError(ClientError::Kind::NotInDistribution, fmt::format("{}: {}", key, why)));
    };
    if (layout == Layout::Flat) {
      // The manifest's keys are canonical once parsed (manifest::parse_manifest).
      const auto it = flat->shards.find(manifest::format_shard_key(parsed.ns, parsed.file_id));
      if (it == flat->shards.end()) return not_held("not in the distribution");
      const manifest::ShardEntry& entry = it->second;
      // The flat manifest's digest is checked here before it is used as a digest prefix, so a
      // short or empty value cannot match every body in the starts_with test.
      if (!common::is_lower_hex(entry.sha256, 64)) {
        return std::unexpected(ClientError(ClientError::Kind::Manifest,
                                           fmt::format("{}: {}: sha256 \"{}\" is not 64 lowercase hex digits", key,
                                                       url_of(manifest_path), entry.sha256)));
      }
      // A limit of 0 is harmless because size is always set here, and the transfer limit is then
      // taken from size.
      return FileSpec{entry.url, std::string(key), entry.size, entry.sha256, 0};
    }
    const auto slot = catalogs.find(parsed.ns);
    if (slot == catalogs.end()) return not_held("not in the distribution");
    const auto& entries = slot->second.catalog.entries();
    // lower_bound requires the entries to be ordered by file_id; the equality test that follows
    // turns "first entry not below id" into an exact match or a miss.
    const auto it = std::lower_bound(entries.begin(), entries.end(), parsed.file_id,
                                     [](const manifest::CatalogEntry& e, uint32_t id) { return e.file_id < id; });
    if (it == entries.end() || it->file_id != parsed.file_id) return not_held("not in the distribution");
    auto path = shard_path(it->sha256_prefix);
    if (!path) return std::unexpected(ClientError(path.error().kind(), prefixed(key, path.error().to_string())));
    // In the catalog layout the expected digest is the 32-digit prefix the catalog records, and
    // the same prefix names the shard's path and its cache entry.
    return FileSpec{std::move(*path), std::string(key), it->size, manifest::hex_lower(it->sha256_prefix), 0};
  }

  std::vector<std::expected<Record, ClientError>> get_many(std::span<const std::string> keys) {
    // Every slot is filled either in the loop below or in the fetch callback; the final unwrapping
    // relies on that.
    std::vector<std::optional<std::expected<Record, ClientError>>> results(keys.size());
    // A key is found by the record it names, in any spelling parse_shard_key
    // accepts (eor/cell:0xa9b4ffff is eor/cell:0xA9B4FFFF); messages show it
    // as given.
    std::vector<std::optional<manifest::ShardKey>> parsed(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (auto key = manifest::parse_shard_key(keys[i])) parsed[i] = std::move(*key);
    }
    std::map<std::string, ClientError> catalog_failures;
    // Catalogs for all the namespaces asked for are loaded in one concurrent batch before any key
    // is resolved; keys that did not parse add no namespace.
    if (layout == Layout::Catalog) {
      std::set<std::string> wanted;
      for (const auto& key : parsed) {
        if (key) wanted.insert(key->ns);
      }
      catalog_failures = load_catalogs(wanted);
    }
    std::vector<FileSpec> specs;
    std::vector<size_t> origin;
    // Cache hits hold their size until the call returns; fetched bodies are
    // charged by the transfers while they run.
    std::deque<common::BudgetCharge> held;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!parsed[i]) {
        results[i] = std::unexpected(
            ClientError(ClientError::Kind::NotInDistribution, fmt::format("{}: not a shard key", keys[i])));
        continue;
      }
      if (auto failed = catalog_failures.find(parsed[i]->ns); failed != catalog_failures.end()) {
        // A catalog failure is reported against each key of that namespace, prefixed with the key
        // as the caller gave it.
        results[i] =
            std::unexpected(ClientError(failed->second.kind(), prefixed(keys[i], failed->second.to_string())));
        continue;
      }
      auto spec = resolve(keys[i], *parsed[i]);
      if (!spec) {
        results[i] = std::unexpected(std::move(spec.error()));
        continue;
      }
      if (options.cache_dir) {
        // A size that does not fit is left to the fetch, which reports it.
        held.emplace_back(fetcher.impl_->budget.get(), *spec->size);
        if (held.back()) {
          if (auto cached = detail::cache_load(*options.cache_dir, spec->digest_hex, *spec->size)) {
            results[i] = Record{std::move(*cached), url_of(spec->path), true};
            continue;
          }
        }
        // On a miss, or when the charge did not fit, the charge is released at once, because the
        // transfer will charge the fetched body itself.
        held.pop_back();
      }
      specs.push_back(std::move(*spec));
      origin.push_back(i);
    }
    fetch(specs, [&](size_t j, std::expected<FileBody, ClientError> result) {
      if (!result) {
        results[origin[j]] = std::unexpected(std::move(result.error()));
        return;
      }
      // Only bodies that passed the size and digest checks arrive here, so the cache stores
      // nothing unverified, under the same digest hex it will later be looked up by.
      if (options.cache_dir) detail::cache_store(*options.cache_dir, specs[j].digest_hex, result->bytes);
      results[origin[j]] = Record{std::move(result->bytes), std::move(result->url), false};
    });
    std::vector<std::expected<Record, ClientError>> out;
    out.reserve(keys.size());
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
  }
};

Distribution::Distribution(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Distribution::Distribution(Distribution&&) noexcept = default;
Distribution& Distribution::operator=(Distribution&&) noexcept = default;
Distribution::~Distribution() = default;

std::expected<Distribution, ClientError> Distribution::open(std::string_view source, Options options) {
  auto fetcher = Fetcher::create(source, options);
  if (!fetcher) return std::unexpected(fetcher.error());
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*fetcher));
  // Dereferenced without a check because Fetcher::create has already parsed this same source
  // successfully.
  impl->primary = *detail::parse_root(source);

  const Pinned& pinned = impl->options.pinned;
  FileSpec spec;
  // Pins from a release replace the manifest's path and add a size and digest check; without pins,
  // manifest.json is read and bounded only by max_manifest_bytes.
  spec.path = pinned.manifest_path.value_or(std::string(paths::kManifestFile));
  spec.limit = impl->options.max_manifest_bytes;
  if (pinned.manifest_sha256) spec.digest_hex = *pinned.manifest_sha256;
  spec.size = pinned.manifest_size;
  impl->manifest_path = spec.path;
  auto fetched = impl->fetch_one(spec);
  if (!fetched) return std::unexpected(fetched.error());
  impl->manifest_bytes = std::move(fetched->bytes);
  const std::string& url = fetched->url;
  const auto bad = [&](std::string what) {
    return std::unexpected(ClientError(ClientError::Kind::Manifest, fmt::format("{}: {}", url, what)));
  };

  const std::string_view json(reinterpret_cast<const char*>(impl->manifest_bytes.data()), impl->manifest_bytes.size());
  // The nesting depth and size bounds are checked on the raw text before any parse, so a deeply
  // nested or oversized document is refused before a parser walks it.
  if (auto bounded = common::check_json_bounds(json, {manifest::kMaxManifestBytes, common::kMaxJsonDepth});
      !bounded) {
    return bad(bounded.error().to_string());
  }
  // Only `version` is read here, and each layout's reader builds only the
  // members it reads: a large member neither knows costs no memory.
  const auto peeked = manifest::read_manifest_version(json);
  if (!peeked) return bad("is not valid JSON: " + peeked.error().to_string());
  if (!peeked->is_object) return bad("is not a JSON object");
  if (!peeked->version) return bad("has no unsigned integer `version`");
  const uint64_t version = *peeked->version;
  std::string boot_url;
  if (version == 1) {
    auto parsed = manifest::parse_manifest(json);
    if (!parsed) return bad("does not parse as a flat manifest: " + parsed.error().to_string());
    impl->layout = Layout::Flat;
    boot_url = parsed->boot_pack.url;
    impl->flat = std::move(*parsed);
  } else if (version == 2) {
    auto parsed = manifest::parse_manifest_v2(json);
    if (!parsed) return bad("does not parse as a catalog manifest: " + parsed.error().to_string());
    // A catalog manifest is accepted only for the one catalog format this library decodes; any
    // other catalog_version fails now rather than at the first catalog read.
    if (parsed->catalog_version != manifest::CATALOG_FORMAT_VERSION) {
      return bad(fmt::format("catalog_version {} is not supported (expected {})", parsed->catalog_version,
                             manifest::CATALOG_FORMAT_VERSION));
    }
    impl->layout = Layout::Catalog;
    boot_url = parsed->boot_pack.url;
    impl->v2 = std::move(*parsed);
  } else {
    return bad(fmt::format("unsupported manifest version {}", version));
  }
  // The boot pack's path is checked once here, so a manifest that points outside the root fails at
  // open rather than at boot_pack().
  if (!paths::is_safe_relative_path(boot_url)) {
    return bad(fmt::format("boot_pack url \"{}\" leads outside the distribution", boot_url));
  }
  return Distribution(std::move(impl));
}

Layout Distribution::layout() const { return impl_->layout; }
const std::string& Distribution::root() const { return impl_->primary.base; }
std::string Distribution::manifest_url() const { return impl_->url_of(impl_->manifest_path); }
std::span<const uint8_t> Distribution::manifest_bytes() const { return impl_->manifest_bytes; }
const manifest::Manifest* Distribution::flat_manifest() const { return impl_->flat ? &*impl_->flat : nullptr; }
const manifest::ManifestV2* Distribution::catalog_manifest() const { return impl_->v2 ? &*impl_->v2 : nullptr; }
std::string Distribution::url_of(std::string_view path) const { return impl_->url_of(path); }

std::expected<Record, ClientError> Distribution::get(std::string_view key) {
  // A single key goes through the batch path, so get and get_many resolve, cache and check keys
  // the same way.
  const std::string keys[1] = {std::string(key)};
  std::lock_guard lock(impl_->mutex);
  return std::move(impl_->get_many(keys).front());
}

std::vector<std::expected<Record, ClientError>> Distribution::get_many(std::span<const std::string> keys) {
  std::lock_guard lock(impl_->mutex);
  return impl_->get_many(keys);
}

std::expected<dat::QraReader, ClientError> Distribution::boot_pack() {
  std::lock_guard lock(impl_->mutex);
  FileSpec spec;
  if (impl_->flat) {
    spec = FileSpec{impl_->flat->boot_pack.url, "", impl_->flat->boot_pack.size, impl_->flat->boot_pack.sha256, 0};
  } else {
    spec = FileSpec{impl_->v2->boot_pack.url, "", impl_->v2->boot_pack.size, impl_->v2->boot_pack.sha256, 0};
  }
  const Pinned& pinned = impl_->options.pinned;
  if (pinned.boot_pack_path) spec.path = *pinned.boot_pack_path;
  // Pins are compared with the manifest's own values before any request, so a manifest that
  // disagrees with its release record fails without downloading the pack. The comparison is exact
  // string equality, not a prefix match.
  if (pinned.boot_pack_sha256 && *pinned.boot_pack_sha256 != spec.digest_hex) {
    return std::unexpected(ClientError(ClientError::Kind::DigestMismatch,
                                       fmt::format("{}: sha256 mismatch (expected {}, manifest says {})",
                                                   impl_->url_of(spec.path), *pinned.boot_pack_sha256, spec.digest_hex)));
  }
  if (pinned.boot_pack_size && *pinned.boot_pack_size != *spec.size) {
    return std::unexpected(ClientError(ClientError::Kind::SizeMismatch,
                                       fmt::format("{}: size mismatch (expected {}, manifest says {})",
                                                   impl_->url_of(spec.path), *pinned.boot_pack_size, *spec.size)));
  }
  auto fetched = impl_->fetch_one(spec);
  if (!fetched) return std::unexpected(fetched.error());
  const std::string url = fetched->url;
  // The whole pack is held in memory and read from there; the transfer has already checked it
  // against the recorded size and digest.
  auto reader = dat::QraReader::from_source(std::make_unique<dat::MemorySource>(std::move(fetched->bytes)));
  if (!reader) {
    return std::unexpected(ClientError(ClientError::Kind::Archive,
                                       fmt::format("{}: does not open as a packed archive: {}", url,
                                                   reader.error().to_string())));
  }
  return std::move(*reader);
}

std::expected<const manifest::NamespaceCatalog*, ClientError> Distribution::catalog(std::string_view ns) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->v2) {
    return std::unexpected(ClientError(ClientError::Kind::NotInDistribution, "the flat layout has no catalogs"));
  }
  // A single namespace goes through the same loader as get_many, so an unknown namespace gives
  // NotInDistribution and an already loaded one costs nothing.
  auto failed = impl_->load_catalogs({std::string(ns)});
  if (!failed.empty()) return std::unexpected(failed.begin()->second);
  // After an empty failure map the namespace is in catalogs, either loaded earlier or just now, so
  // the find cannot miss.
  return &impl_->catalogs.find(ns)->second.catalog;
}

std::expected<std::span<const uint8_t>, ClientError> Distribution::catalog_bytes(std::string_view ns) {
  // catalog() takes and releases the lock itself, so the lock is taken again here only to read the
  // stored bytes.
  auto loaded = catalog(ns);
  if (!loaded) return std::unexpected(loaded.error());
  std::lock_guard lock(impl_->mutex);
  return std::span<const uint8_t>(impl_->catalogs.find(ns)->second.bytes);
}

// Unlike catalog(), no lock is taken: only the manifest is read, and it does not change after
// open.
std::expected<std::string, ClientError> Distribution::catalog_path(std::string_view ns) const {
  if (!impl_->v2) {
    return std::unexpected(ClientError(ClientError::Kind::NotInDistribution, "the flat layout has no catalogs"));
  }
  return impl_->catalog_path(ns);
}

std::expected<std::string, ClientError> Distribution::shard_path(std::span<const uint8_t, 16> prefix) const {
  if (!impl_->v2) {
    return std::unexpected(ClientError(ClientError::Kind::NotInDistribution, "the flat layout has no shard template"));
  }
  return impl_->shard_path(prefix);
}

// Lets a caller fetch arbitrary files through the same roots, transfer settings and checks, while
// keeping calls on this Distribution serialised.
void Distribution::fetch_files(std::span<const FileSpec> files, const FileDone& done) {
  std::lock_guard lock(impl_->mutex);
  impl_->fetch(files, done);
}

}  // namespace client
