/*
 * Fetches a release record and its detached signature through a Fetcher, checks the signature when
 * a trusted key is given, and opens a Distribution pinned to what the record lists. fetch_release
 * picks the record path (the root record file, or a given release's folder), fetches record and
 * signature in one batch, then verifies, parses and checks the id, in that order. open_release
 * turns the verified record into pins with pins_of, opens the distribution with them, and refuses
 * it when its layout or its catalog namespaces differ from the record's.
 */
#include "client/release.h"

#include <fmt/format.h>

#include <set>

#include "manifest/layout_paths.h"

namespace client {

namespace paths = manifest::paths;

namespace {

using release::kMaxRecordBytes;
// Most bytes accepted for a signature file: 64 << 10 = 65536.
constexpr uint64_t kMaxSignatureBytes = uint64_t{64} << 10;

std::string signature_of(std::string_view record_path) {
  // A signature sits beside its record: the record path with the signature suffix appended.
  return std::string(record_path) + std::string(paths::kSignatureSuffix);
}

// The files of `paths`, each absent one (404) as nullopt.
std::vector<std::expected<std::optional<std::vector<uint8_t>>, ClientError>> fetch_optional(
    Fetcher& fetcher, const std::vector<std::pair<std::string, uint64_t>>& wanted) {
  std::vector<FileSpec> specs;
  for (const auto& [path, limit] : wanted) {
    FileSpec spec;
    spec.path = path;
    spec.label = "";
    spec.limit = limit;
    specs.push_back(std::move(spec));
  }
  // Every slot starts as an empty optional, which is what an absent (NotFound) file leaves; only a
  // body or another kind of error overwrites it.
  std::vector<std::expected<std::optional<std::vector<uint8_t>>, ClientError>> out(
      specs.size(), std::optional<std::vector<uint8_t>>());
  // The index `i` follows the order of `wanted`, so callers read results by position.
  fetcher.fetch_files(specs, [&](size_t i, std::expected<FileBody, ClientError> body) {
    if (body) {
      out[i] = std::optional(std::move(body->bytes));
    } else if (body.error().kind() != ClientError::Kind::NotFound) {
      out[i] = std::unexpected(std::move(body.error()));
    }
  });
  return out;
}

ClientError error(ClientError::Kind kind, const Fetcher& fetcher, std::string_view path, std::string_view what) {
  return ClientError(kind, fmt::format("{}: {}", fetcher.url_of(path), what));
}

}  // namespace

std::expected<FetchedRelease, ClientError> fetch_release(Fetcher& fetcher, const ReleaseTrust& trust) {
  FetchedRelease out;
  if (trust.release_id) {
    // The id is checked before it is used to build a folder path.
    if (!release::is_release_id(*trust.release_id)) {
      return std::unexpected(ClientError(
          ClientError::Kind::Release,
          fmt::format("\"{}\" is not a release id (like 20261212T183000Z-3fa2c1b0d4e5)", *trust.release_id)));
    }
    // A pinned release is read from its own folder; otherwise the record comes from the root
    // record file.
    out.path = paths::release_path(*trust.release_id, paths::kReleaseFile);
  } else {
    out.path = std::string(paths::kReleaseFile);
  }
  out.signature_path = signature_of(out.path);

  // Index 0 is the record, index 1 its signature.
  auto fetched = fetch_optional(fetcher, {{out.path, kMaxRecordBytes}, {out.signature_path, kMaxSignatureBytes}});
  if (!fetched[0]) return std::unexpected(fetched[0].error());
  // A missing record is NoRelease; a missing signature is only an error when a trusted key is
  // given.
  if (!*fetched[0]) return std::unexpected(error(ClientError::Kind::NoRelease, fetcher, out.path, "not found"));
  out.bytes = std::move(**fetched[0]);
  // A signature that failed to fetch is ignored here; it only matters under a key.
  if (fetched[1] && *fetched[1]) out.signature = std::string((*fetched[1])->begin(), (*fetched[1])->end());

  const std::string_view text(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
  // Parsed now, but until the signature passes, the result is used only for the trusted-comment
  // check and the folder fallback; a parse failure is reported after the signature check.
  auto record = release::parse_release(text);
  if (trust.key) {
    // The signature is checked on the bytes before anything in them is
    // believed; a current record's folder signature stands in for a root one
    // that does not match (see the header).
    std::optional<ClientError> failure;
    if (!fetched[1]) {
      failure = fetched[1].error();
    } else if (!out.signature) {
      failure = error(ClientError::Kind::Signature, fetcher, out.signature_path,
                      "missing (a signature by the trusted key is required)");
    } else if (auto checked = release::verify(*trust.key, out.bytes, *out.signature); !checked) {
      failure = error(ClientError::Kind::Signature, fetcher, out.signature_path,
                      fmt::format("{} does not verify: {}", out.path, checked.error().message()));
    } else if (record && *checked != release::trusted_comment(*record)) {
      failure = error(ClientError::Kind::Signature, fetcher, out.signature_path,
                      fmt::format("trusted comment \"{}\" does not name release {}", *checked, record->id));
    }
    // The fallback needs no pinned id (a pinned path already is the folder) and a well-formed id
    // in the record, so that the folder path can be built.
    if (failure && record && !trust.release_id && release::is_release_id(record->id)) {
      const std::string folder_sig = signature_of(paths::release_path(record->id, paths::kReleaseFile));
      auto again = fetch_optional(fetcher, {{folder_sig, kMaxSignatureBytes}});
      if (again[0] && *again[0]) {
        const std::string sig((*again[0])->begin(), (*again[0])->end());
        auto checked = release::verify(*trust.key, out.bytes, sig);
        // The folder signature is accepted only if it verifies these same bytes and its comment
        // names this record; the output then points at the folder copy.
        if (checked && *checked == release::trusted_comment(*record)) {
          out.signature = sig;
          out.signature_path = folder_sig;
          failure.reset();
        }
      }
    }
    // Any failure left (fetch error, missing signature, bad signature or wrong comment) ends the
    // fetch before the record is believed.
    if (failure) return std::unexpected(*failure);
    out.signature_checked = true;
  }
  // Without a key, parse failures reach this point directly.
  if (!record) {
    return std::unexpected(error(ClientError::Kind::Release, fetcher, out.path, record.error().message()));
  }
  // The id inside the record must be the pinned one, not just the folder it came from.
  if (trust.release_id && record->id != *trust.release_id) {
    return std::unexpected(
        error(ClientError::Kind::Release, fetcher, out.path, fmt::format("names the release {}", record->id)));
  }
  out.record = std::move(*record);
  return out;
}

// Copies the record's digests and sizes into pins; with `copies`, it also sets the paths to the
// record's URLs, so files are fetched where the record says.
Pinned pins_of(const release::ReleaseRecord& record, bool copies) {
  Pinned pinned;
  pinned.manifest_sha256 = record.manifest.sha256;
  pinned.manifest_size = record.manifest.size;
  pinned.boot_pack_sha256 = record.boot_pack.sha256;
  pinned.boot_pack_size = record.boot_pack.size;
  if (copies) {
    pinned.manifest_path = record.manifest.url;
    pinned.boot_pack_path = record.boot_pack.url;
  }
  for (const release::CatalogRef& c : record.catalogs) {
    // Catalogs are keyed by namespace; a namespace listed twice keeps its last entry.
    pinned.catalog_sha256[c.ns] = c.sha256;
    pinned.catalog_size[c.ns] = c.size;
    if (copies) pinned.catalog_path[c.ns] = c.url;
  }
  return pinned;
}

std::expected<OpenedRelease, ClientError> open_release(std::string_view source, Options options,
                                                       const ReleaseTrust& trust) {
  auto fetcher = Fetcher::create(source, options);
  if (!fetcher) return std::unexpected(fetcher.error());
  auto fetched = fetch_release(*fetcher, trust);
  if (!fetched) return std::unexpected(fetched.error());
  const release::ReleaseRecord& record = fetched->record;
  // Paths are pinned only for a pinned release; the current release pins digests and sizes alone.
  options.pinned = pins_of(record, trust.release_id.has_value());
  auto dist = Distribution::open(source, std::move(options));
  if (!dist) return std::unexpected(dist.error());

  const auto mismatch = [&](std::string what) {
    return std::unexpected(
        ClientError(ClientError::Kind::Release, fmt::format("{}: {} (release {})", dist->manifest_url(), what, record.id)));
  };
  const bool flat = dist->layout() == Layout::Flat;
  // The record's layout string must be "flat" or "catalog", matching what the opened manifest
  // turned out to be.
  if (record.layout != (flat ? "flat" : "catalog")) {
    return mismatch(fmt::format("is a {} manifest, the record says {}", flat ? "flat" : "catalog", record.layout));
  }
  if (!flat) {
    // Every catalog a client may fetch is pinned: the manifest lists exactly
    // the record's namespaces.
    std::set<std::string> listed(dist->catalog_manifest()->namespaces.begin(), dist->catalog_manifest()->namespaces.end());
    std::set<std::string> recorded;
    for (const release::CatalogRef& c : record.catalogs) recorded.insert(c.ns);
    for (const std::string& ns : listed) {
      if (!recorded.contains(ns)) return mismatch(fmt::format("lists namespace \"{}\", which the record does not", ns));
    }
    for (const std::string& ns : recorded) {
      if (!listed.contains(ns)) return mismatch(fmt::format("does not list namespace \"{}\" of the record", ns));
    }
  }
  // The distribution and the fetched release travel together, so callers keep the record and
  // signature that opened it.
  return OpenedRelease{std::move(*dist), std::move(*fetched)};
}

}  // namespace client
