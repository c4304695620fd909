#pragma once
// The client library's error type: what went wrong, and the one-line text a
// user sees. The text names the record (when there is one), the URL and the
// fault, e.g.
//   eor/portal:0x0E000002: http://cdn/d/shards/ab/ab01....bin: sha256 mismatch (expected ab01..., got 77f0...)
// A plain value; thread-safe like any other.
#include <string>

namespace client {

class ClientError {
 public:
  enum class Kind {
    BadSource,       // the source is not a URL or path the library can read
    NotInDistribution,  // the key is malformed or not listed by the manifest or catalog
    NotFound,        // the server answered 404 (or the local file is missing)
    Http,            // any other unsuccessful HTTP status (403, or 5xx after the retries), or a refused redirect
    Connect,         // no connection, or the connection broke (after the retries)
    Timeout,         // no progress within the timeout, or slower than the floor (after one retry)
    TooLarge,        // a body longer than recorded or than its limit (cut off), or a recorded size over the memory budget
    SizeMismatch,    // a complete body of another size than recorded
    DigestMismatch,  // a body whose SHA-256 (or its recorded prefix) differs
    Manifest,        // manifest.json does not parse or names something unusable
    Catalog,         // a namespace catalog does not decode (bad magic, CRC, ...)
    Archive,         // boot.qra does not open as a packed archive
    Io,              // a local read or write failed
    Release,         // a release record that does not read, or names another release or other files
    NoRelease,       // the release record asked for (release.json, or a kept release's) is not there
    Signature,       // a release record's signature is missing, or does not verify with the trusted key
  };

  ClientError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // The whole one-line message.
  const std::string& to_string() const { return message_; }

  bool operator==(const ClientError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace client
