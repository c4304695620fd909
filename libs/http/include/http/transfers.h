#pragma once
// The transfer engine: many HTTP(S) requests at once over reused connections,
// each retried on its own after a transient failure.
//
//   http::Transfers transfers(settings);
//   transfers.run(
//       [&]() -> std::optional<http::Request> { ...the next request, or nullopt for none now... },
//       [&](http::Request& request, std::expected<http::Response, http::TransferError> result) { ... });
//
// run() keeps up to `jobs` requests in flight. It asks `next` for a request
// whenever a slot is free, and calls `done` once per request with its final
// result; `done` may make more work available, so `next` is asked again after
// every completion. run() returns when `next` has nothing and no request is
// in flight or waiting for a retry.
//
// Time bounds, per attempt: a transfer fails as a timeout when no byte moves
// (up or down) for `timeout_seconds`, and when fewer than
// `min_bytes_per_second` x `timeout_seconds` bytes move in a window of
// `timeout_seconds` (windows follow each other from the attempt's start, the
// connection's setup included). So a server that sends too slowly is cut off
// after one window however steadily it sends, and an attempt that is not cut
// off lasts at most about timeout + length / min_bytes_per_second: the
// caller bounds the length (body_limit).
//
// Retry policy, per request: connection failures, a body cut short, and the
// statuses 408, 429 and 5xx are retried up to `retries` times; a timeout
// (either kind) only `timeout_retries` times within those, so a server that
// stalls or trickles costs (1 + timeout_retries) windows, not one per retry.
// Each retry waits for a backoff that doubles from `backoff_seconds` up to
// `max_backoff_seconds`, with jitter (each wait is between half and all of
// its nominal length); a Retry-After header in seconds lengthens the wait
// (never beyond `max_backoff_seconds`). With `retry_window_seconds`, no
// retry is started (waits included) later than that after the request's
// first attempt began: the outcome at hand is then final. A request body is sent again whole on
// every attempt (read again from its file). Any other status is final and
// returned as a Response: the caller decides what 404 or 412 means. A status
// still retriable after the last attempt is returned as its Response too.
//
// Redirects (when the request follows them) go to http or https from an
// http URL, and only to https from an https one; at most 5 in a row.
//
// Signing: a request with `sign` set is signed with AWS Signature V4 (header
// form) for that region and service. Its `x-amz-content-sha256` header is
// sent and signed: the body's SHA-256 when the caller gives it in
// `payload_sha256`, UNSIGNED-PAYLOAD otherwise. The secret is handed to the
// signer only; it appears in no error text.
//
// Threads: one Transfers is used by one thread at a time (run() is not
// reentrant; `next` and `done` run on the calling thread and must not call
// run()). Connections are kept between runs.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// AWS Signature V4 credentials and scope.
struct Signing {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // sent as x-amz-security-token when not empty
  std::string region = "us-east-1";
  std::string service = "s3";
};

// A request body read from a file: `length` bytes from `offset` with
// positional reads, so retries and rewinds need no seeking and the bytes are
// never all in memory. The request owns the descriptor.
struct FileBody {
  common::UniqueFd fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Request {
  std::string method = "GET";  // GET, HEAD, PUT, POST, DELETE...
  std::string url;             // path and query already percent-encoded
  std::vector<Header> headers;
  // The body: from a file when `file` is set, otherwise `bytes` (a PUT or
  // POST with empty bytes sends an empty body).
  std::optional<FileBody> file;
  std::string bytes;
  std::optional<Signing> sign;
  std::string payload_sha256;  // lowercase hex of the body's SHA-256; empty: UNSIGNED-PAYLOAD
  bool follow_redirects = false;
  // The most body bytes accepted from a 2xx response: a longer body stops
  // the transfer with TransferError::Kind::TooLarge (not retried). Other
  // responses keep their first `error_body_limit` bytes, and the transfer
  // stops there: the response is returned with what was kept (an endless
  // error page costs no more than its cap).
  uint64_t body_limit = 16u << 20;
  uint64_t error_body_limit = 64u << 10;
  // The caller's own tag, untouched by the engine.
  size_t id = 0;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in order
  std::vector<uint8_t> body;
  unsigned attempts = 1;        // requests made, retries included
  std::string url;              // the URL answered (after redirects)

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The library's error: a transfer that produced no final response.
class TransferError {
 public:
  enum class Kind {
    Connect,   // no connection, a connection that broke, a body cut short (after the retries)
    Timeout,   // no progress within the timeout, or slower than the floor (after the retries)
    TooLarge,  // a 2xx body longer than the request's body_limit: cut off (not retried)
    Redirect,  // a redirect from https to another scheme, or one whose body passed error_body_limit (not retried)
    Memory,    // the body could not be held in memory (not retried)
    Body,      // the request body could not be read from its file (os_error says why)
    Other,     // anything else the transfer library reported (bad URL, TLS setup...)
  };
  TransferError(Kind kind, std::string message, unsigned attempts = 1, int os_error = 0)
      : kind_(kind), message_(std::move(message)), attempts_(attempts), os_error_(os_error) {}

  Kind kind() const { return kind_; }
  // What happened, without the URL and without the attempt count, e.g.
  // "connection failed: Failed to connect to 127.0.0.1 port 9: Connection refused".
  const std::string& to_string() const { return message_; }
  unsigned attempts() const { return attempts_; }
  int os_error() const { return os_error_; }

 private:
  Kind kind_;
  std::string message_;
  unsigned attempts_;
  int os_error_;
};

using Result = std::expected<Response, TransferError>;

struct Settings {
  unsigned jobs = 8;                // most requests in flight (at least 1)
  double timeout_seconds = 30;      // connect timeout, the longest time without progress, the speed window
  unsigned retries = 4;             // further attempts after a retriable failure
  double backoff_seconds = 0.25;    // first backoff; doubled per attempt, with jitter
  double max_backoff_seconds = 30;  // longest wait between attempts
  std::string user_agent = "corvanth/1";
  // The slowest average speed over a window of timeout_seconds (0: only the
  // no-progress bound). 1 KiB/s is far below any link a download is worth
  // starting on (dial-up moves 5 KiB/s) and far above what holds a
  // connection open one byte at a time.
  double min_bytes_per_second = 1024;
  unsigned timeout_retries = 1;     // further attempts after a timeout (within `retries`)
  double retry_window_seconds = 0;  // retries start no later than this after the first attempt (0: no bound)
  std::string ca_file = {};         // PEM certificates of the authorities to trust; empty: the system's
};

using Next = std::function<std::optional<Request>()>;
using Done = std::function<void(Request& request, Result result)>;

class Transfers {
 public:
  explicit Transfers(Settings settings);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  const Settings& settings() const { return settings_; }

  void run(const Next& next, const Done& done);

  // One request, run alone to its end; `request` is handed back as it was
  // (its body file included) for the caller's messages.
  Result perform(Request& request);

 private:
  struct Engine;
  Settings settings_;
  std::unique_ptr<Engine> engine_;
};

// `text` percent-encoded for a URL: every byte outside A-Z a-z 0-9 - . _ ~
// becomes %XX (uppercase hex); '/' is kept when `keep_slash`.
std::string percent_encode(std::string_view text, bool keep_slash);

}  // namespace http
