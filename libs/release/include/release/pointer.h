#pragma once
// The release pointer: the root release.json of a distribution, which names
// the one current release. It is the one file a publisher replaces to switch
// trusted clients from one release to the next (releases/<id>/ folders never
// change), and the one file a trusted client believes only after checking
// its signature on the raw bytes.
//
//   {
//     "id": "20261212T183000Z-3fa2c1b0d4e5",
//     "sequence": 7,                               // +1 with every change of the pointer, from 1
//     "expires": "2027-01-11T18:30:00Z",           // or null: never
//     "record": { "url": "releases/<id>/release.json", "size": ..., "sha256": "..." }
//   }
//
// Pretty-printed like the manifests. Its signature (release.json.minisig)
// carries the trusted comment "id:<id> sequence:<n>"; a reader relies on
// the signed bytes, not the comment. A root release.json written before
// pointers existed holds a whole release record: it reads as a pointer of
// sequence 0 that never expires, its record being those very bytes.
//
// Pure functions; thread-safe.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "release/error.h"
#include "release/record.h"

namespace release {

// The most a pointer may hold: a few hundred bytes are written; anything far
// larger is refused before its signature is checked or it is parsed.
inline constexpr uint64_t kMaxPointerBytes = uint64_t{64} << 10;

struct ReleasePointer {
  std::string id;
  uint64_t sequence = 0;
  std::optional<std::string> expires;  // "YYYY-MM-DDTHH:MM:SSZ"
  FileRef record;                      // the release folder's release.json
  bool legacy = false;                 // a whole release record at the root (sequence 0, no expiry)
  bool operator==(const ReleasePointer&) const = default;
};

std::expected<std::string, ReleaseError> serialize_pointer(const ReleasePointer& pointer);

// A pointer, or a legacy root record read as one. Format error naming the
// member otherwise. Unknown members are ignored.
std::expected<ReleasePointer, ReleaseError> parse_pointer(std::string_view json);

// "id:<id> sequence:<n>".
std::string pointer_comment(const ReleasePointer& pointer);

// Seconds since 1970-01-01 UTC of "YYYY-MM-DDTHH:MM:SSZ", or nothing for
// another shape; and the other way (a negative count gives the epoch).
std::optional<int64_t> parse_utc(std::string_view text);
std::string format_utc(int64_t seconds);

// True when the pointer has an expiry and `now` (seconds since 1970) is at or past it.
bool is_expired(const ReleasePointer& pointer, int64_t now);

}  // namespace release
