#pragma once
// Opening a distribution through its release record, the way a client that
// trusts a publisher's key does:
//
//   client::ReleaseTrust trust;
//   trust.key = *release::parse_public_key(key_file_text);
//   auto opened = client::open_release("https://cdn.example/dist", options, trust);
//   auto body = opened->distribution.get("eor/portal:0x0E000002");
//
// The record (release.json at the root, or releases/<id>/release.json for a
// kept release) is fetched with its signature (release.json.minisig beside
// it). With a trusted key the signature must verify, and its trusted comment
// must name the record's id and generated_at, before anything in the record
// is believed. The distribution is then opened pinned to the record: the
// manifest, every catalog and the boot pack must have the size and SHA-256 it
// names, and every shard is checked through them as always. For the current
// release the live files are read (they must hold the record's bytes); for a
// kept release, the copies in its release folder.
//
// A root signature that does not verify (a publishing run stopped between
// replacing release.json and its signature) is retried from the release
// folder the record names, which signs the same bytes.
//
// Plain functions; thread safety and ownership as client/distribution.h.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/distribution.h"
#include "client/error.h"
#include "release/record.h"
#include "release/signing.h"

namespace client {

struct ReleaseTrust {
  std::optional<release::PublicKey> key;  // the record must carry a valid signature by this key
  std::optional<std::string> release_id;  // a kept release (releases/<id>/) instead of the current one
};

// A release record as fetched (and, with a key, checked).
struct FetchedRelease {
  release::ReleaseRecord record;
  std::vector<uint8_t> bytes;            // the record exactly as served
  std::string path;                      // root-relative: release.json or releases/<id>/release.json
  std::optional<std::string> signature;  // the signature file's text, when the server has one
  std::string signature_path;            // root-relative path of the signature (the one checked, with a key)
  bool signature_checked = false;        // verified with the trusted key
};

// Fetches a record and its signature. Fails with NoRelease when the record is
// absent, Signature when a key is trusted and the signature is missing or
// does not verify, Release for a record that does not read or (release_id)
// names another release, or a transfer error; each naming the file's URL.
// Without a key a missing signature is fine; one that is present is kept,
// unchecked.
std::expected<FetchedRelease, ClientError> fetch_release(Fetcher& fetcher, const ReleaseTrust& trust);

// What a record pins: sizes and digests of the manifest, the catalogs and the
// boot pack, and with `copies` their paths in the release folder.
Pinned pins_of(const release::ReleaseRecord& record, bool copies);

struct OpenedRelease {
  Distribution distribution;
  FetchedRelease release;
};

// fetch_release, then Distribution::open pinned to the record (the release
// folder's copies when trust.release_id is set, the live files otherwise).
// The manifest's layout and namespaces must be the record's (Release error
// naming the manifest otherwise). Pins already in `options` are replaced.
std::expected<OpenedRelease, ClientError> open_release(std::string_view source, Options options,
                                                       const ReleaseTrust& trust);

}  // namespace client
