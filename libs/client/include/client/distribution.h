#pragma once
// Reading a distribution the way a game client does: over HTTP(S) from a CDN,
// or from a local directory.
//
//   auto dist = client::Distribution::open("https://cdn.example/dist/1234");
//   auto body = dist->get("eor/portal:0x0E000002");           // verified bytes
//   auto many = dist->get_many(keys);                         // concurrent, in key order
//   auto boot = dist->boot_pack();                            // opened archive reader
//
// Opening fetches manifest.json and takes the layout from its `version`
// (1 flat, 2 catalog). A record is then found through the manifest's
// `shards` (flat) or through its namespace's binary catalog, fetched once and
// kept for the distribution's lifetime (catalog), and its shard is fetched
// and checked against the recorded size and SHA-256 (flat) or 16-byte SHA-256
// prefix (catalog) before it is returned. Per-record links are never used.
//
// Transfers: at most `jobs` at once over reused connections (HTTP/2
// multiplexing where the server offers it). Connection failures, 408, 429
// and 5xx are retried up to `retries` times with exponential backoff and
// jitter, honouring Retry-After; a timeout (no progress for `timeout`, or
// less than `min_bytes_per_second` on average over a window of `timeout`)
// is retried once, and no retry starts later than 2 x `timeout` after the
// first attempt. 403, 404, a wrong size and a wrong digest are not retried
// on the same server; each fallback mirror is then tried in order. A body
// longer than recorded is cut off as soon as it passes the recorded size, an
// error page at a small cap. Redirects are followed, never from https to
// another scheme. The manifest and each catalog are refused beyond their byte
// limits, and every JSON text is bounded in size and depth before it is
// parsed.
//
// Claimed sizes: a file's recorded size (a record's, from the manifest or a
// catalog) is what its body will take in memory, so it is charged against
// the memory budget (`max_memory`) before a byte is read, while its transfer
// runs and until its result has been handed over (a get_many cache hit, until
// the call returns). A size that does not fit beside the others waits for
// them; one that does not fit alone fails that file only (TooLarge), without
// a request.
//
// Ownership and threads: a Distribution owns its transfer state (connection
// pool, catalogs, manifest). Every member function may be called from any
// thread; calls on one Distribution are serialised by an internal lock (the
// concurrency is inside get_many and fetch_files). A callback passed to
// fetch_files runs on the calling thread while that lock is held and must not
// call back into the same Distribution. Move-only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "dat/archive.h"
#include "manifest/catalog.h"
#include "manifest/manifest.h"
#include "manifest/v2.h"

namespace client {

enum class Layout { Flat, Catalog };

// True for a source read as a URL: http://, https:// or file:// (the scheme
// in any case). Anything else is a local directory path. The one test every
// command uses to tell the two apart.
bool is_url(std::string_view source);

// Digests the caller already knows (for example from a signed release
// record; client/release.h fills these in from one). When given, the fetched
// manifest, catalog or boot pack must hash to exactly this SHA-256 (64
// lowercase hex digits) or opening / fetching fails with DigestMismatch, and
// must have exactly the size given (SizeMismatch, or TooLarge for a body cut
// off beyond it). A path given reads that file (root-relative: a release
// folder's copy) in place of the live one; catalog_path() and the manifest's
// boot_pack url still name the live files.
struct Pinned {
  std::optional<std::string> manifest_sha256;
  std::map<std::string, std::string> catalog_sha256;  // by namespace label
  std::optional<std::string> boot_pack_sha256;

  std::optional<uint64_t> manifest_size;
  std::map<std::string, uint64_t> catalog_size;  // by namespace label
  std::optional<uint64_t> boot_pack_size;

  std::optional<std::string> manifest_path;
  std::map<std::string, std::string> catalog_path;  // by namespace label
  std::optional<std::string> boot_pack_path;
};

struct Options {
  unsigned jobs = 8;                  // most transfers at once (at least 1)
  double timeout_seconds = 30;        // a transfer with no progress this long fails as a timeout
  double min_bytes_per_second = 1024;  // ... and so does one slower than this over that long (0: no floor)
  unsigned retries = 4;               // further attempts on the same server after a retriable failure
  double backoff_seconds = 0.25;      // first backoff; doubled per attempt, with jitter
  double max_backoff_seconds = 30;    // cap of one backoff and of an honoured Retry-After
  std::vector<std::string> mirrors;   // fallback roots, tried in order after the source
  std::optional<std::filesystem::path> cache_dir;  // content-addressed cache of shard bodies
  std::string ca_file;                // PEM certificates of the authorities https servers are checked against; empty: the system's
  uint64_t max_memory = 0;            // budget for the record sizes of one call; 0: common::default_memory_budget()
  uint64_t max_manifest_bytes = manifest::kMaxManifestBytes;
  uint64_t max_catalog_bytes = uint64_t{64} << 20;
  Pinned pinned;
};

// One record as get() returns it.
struct Record {
  std::vector<uint8_t> body;  // verified
  std::string url;            // the URL (or path) that served it, after redirects; the primary URL on a cache hit
  bool from_cache = false;
};

// A file of the distribution to fetch by its root-relative path.
struct FileSpec {
  std::string path;                  // root-relative, checked with is_safe_relative_path
  std::string label;                 // names the file in errors (a shard key, or the path)
  std::optional<uint64_t> size;      // when set, the body must be exactly this long
  std::string digest_hex;            // when non-empty, the body's SHA-256 hex must start with it
  uint64_t limit = 0;                // most bytes accepted when `size` is unset
};

struct FileBody {
  std::vector<uint8_t> bytes;
  std::string url;  // the URL (or path) that served it, after redirects
};

using FileDone = std::function<void(size_t index, std::expected<FileBody, ClientError> result)>;

// Plain file access to a distribution root and its mirrors, with the same
// transfers, retries and checks as Distribution but no manifest: for tools
// that read a distribution's files themselves (a verifier). Same ownership
// and thread rules as Distribution. Move-only.
class Fetcher {
 public:
  // BadSource for a source or mirror that is not a URL or path.
  static std::expected<Fetcher, ClientError> create(std::string_view source, const Options& options = {});

  Fetcher(Fetcher&&) noexcept;
  Fetcher& operator=(Fetcher&&) noexcept;
  ~Fetcher();

  const std::string& root() const;
  std::string url_of(std::string_view path) const;
  // As Distribution::fetch_files.
  void fetch_files(std::span<const FileSpec> files, const FileDone& done);

 private:
  friend class Distribution;  // shares the memory budget for its cache reads
  struct Impl;
  explicit Fetcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Distribution {
 public:
  // `source`: an http:// or https:// URL of the distribution root, a file://
  // URL, or a local directory path. Fails with BadSource, the transfer errors,
  // TooLarge (manifest over its limit) or Manifest (not JSON, no unsigned
  // `version`, a version other than 1 or 2, a missing member, an unsafe
  // path), each naming the manifest's URL.
  static std::expected<Distribution, ClientError> open(std::string_view source, Options options = {});

  Distribution(Distribution&&) noexcept;
  Distribution& operator=(Distribution&&) noexcept;
  ~Distribution();

  Layout layout() const;
  // The root as opened, always ending in '/' for URLs; the URL the manifest
  // was read from (manifest.json, or the pinned copy).
  const std::string& root() const;
  std::string manifest_url() const;
  // manifest.json exactly as fetched.
  std::span<const uint8_t> manifest_bytes() const;
  // The parsed manifest of the layout (nullptr for the other layout).
  const manifest::Manifest* flat_manifest() const;
  const manifest::ManifestV2* catalog_manifest() const;
  // The URL (under the primary root) of a root-relative path.
  std::string url_of(std::string_view path) const;

  // The verified body of one record. `key` is a shard key in any spelling
  // manifest::parse_shard_key accepts (eor/cell:0xa9b4ffff names the record
  // eor/cell:0xA9B4FFFF); the record is looked up by its canonical key, and
  // messages name the key as given. A key that does not parse fails with
  // NotInDistribution ("<key>: not a shard key").
  std::expected<Record, ClientError> get(std::string_view key);
  // The same for many keys, fetched concurrently; results in the keys' order.
  std::vector<std::expected<Record, ClientError>> get_many(std::span<const std::string> keys);

  // boot.qra, checked against the manifest's size and SHA-256 and opened from memory.
  std::expected<dat::QraReader, ClientError> boot_pack();

  // Catalog layout: a namespace's catalog (fetched on first use, kept), and
  // its bytes exactly as fetched. Fails for a namespace the manifest does not
  // name, and in the flat layout.
  std::expected<const manifest::NamespaceCatalog*, ClientError> catalog(std::string_view ns);
  std::expected<std::span<const uint8_t>, ClientError> catalog_bytes(std::string_view ns);
  // The root-relative path of a namespace's catalog, from the manifest's template.
  std::expected<std::string, ClientError> catalog_path(std::string_view ns) const;
  // Catalog layout: the root-relative shard path of a digest prefix, from the template.
  std::expected<std::string, ClientError> shard_path(std::span<const uint8_t, 16> prefix) const;

  // Fetches files concurrently (same transfers, retries and mirrors as get),
  // calling `done` once per file, in completion order, on the calling thread.
  // The cache is not consulted.
  void fetch_files(std::span<const FileSpec> files, const FileDone& done);

 private:
  struct Impl;
  explicit Distribution(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
