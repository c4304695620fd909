#pragma once
// The fetching under Distribution: root-relative paths from a list of roots
// (the source, then its mirrors), on the shared transfer engine (libs/http),
// which retries on one root; this layer falls back to the next root and reads
// local roots itself, as distribution.h describes. Private to the library;
// not thread-safe (its owner serialises calls).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/error.h"
#include "common/budget.h"

namespace client::detail {

// A root: an http(s) URL ending in '/', or a local directory (path ending in '/').
struct Root {
  bool local = false;
  std::string base;     // what paths are appended to
};

// Parses a source string into a root; BadSource when it cannot be one.
std::expected<Root, ClientError> parse_root(std::string_view source);

// The URL (or local path) of `path` under `root`; path bytes outside the
// unreserved set are percent-encoded for URLs.
std::string join(const Root& root, std::string_view path);

struct Request {
  std::string path;
  uint64_t limit = 0;                  // most bytes accepted
  std::optional<uint64_t> recorded;    // for the "longer than recorded" wording; charged against the budget
};

// A failure on one root, before it is wrapped into a ClientError.
struct Failure {
  ClientError::Kind kind;
  std::string what;  // e.g. "HTTP 404", "sha256 mismatch (expected ..., got ...)"
};

struct Fetched {
  std::vector<uint8_t> bytes;
  std::string url;  // what served it: the URL after redirects, or the local path
};

struct Outcome {
  std::optional<Fetched> ok;
  // One per root tried, in order, each with its URL.
  std::vector<std::pair<std::string, Failure>> failures;
};

// Checks a complete body; a Failure stops that root (no retry there).
using Check = std::function<std::optional<Failure>(size_t index, std::span<const uint8_t> bytes)>;
using Done = std::function<void(size_t index, Outcome outcome)>;

struct TransferSettings {
  unsigned jobs = 8;
  double timeout_seconds = 30;
  unsigned retries = 4;
  double backoff_seconds = 0.25;
  double max_backoff_seconds = 30;
  double min_bytes_per_second = 1024;
  std::string ca_file;
};

// A request with a recorded size holds that many bytes of the budget from
// its start until `done` has returned for it. One that does not fit waits
// while others hold theirs, and fails (TooLarge, without a request) when it
// does not fit with nothing of the run held: so what a run holds at once
// stays within the budget, and an absurd size fails alone.
class Transfers {
 public:
  // `budget` may be null (nothing charged); it must outlive the Transfers.
  Transfers(std::vector<Root> roots, TransferSettings settings, common::MemoryBudget* budget);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  const std::vector<Root>& roots() const { return roots_; }

  // Runs every request to its end; `done` is called once per request.
  void run(std::span<const Request> requests, const Check& check, const Done& done);

 private:
  struct Engine;
  std::vector<Root> roots_;
  TransferSettings settings_;
  common::MemoryBudget* budget_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace client::detail
