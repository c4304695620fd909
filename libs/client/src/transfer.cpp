#include "transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "common/file.h"
#include "common/hex.h"
#include "common/io.h"
#include "http/transfers.h"

namespace client::detail {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    uint8_t byte = 0;
    if (!common::parse_hex_into(text.substr(i + 1, 2), std::span(&byte, 1))) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

std::string too_large_text(const Request& request) {
  if (request.recorded) return fmt::format("body longer than the recorded {} bytes (cut off)", *request.recorded);
  return fmt::format("body longer than the {}-byte limit (cut off)", request.limit);
}

// A local file, read whole up to the request's limit.
std::expected<std::vector<uint8_t>, Failure> read_local(const std::string& path, const Request& request) {
  auto fd = common::open_file(path, O_RDONLY);
  if (!fd) {
    const int err = fd.error().code();
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(Failure{ClientError::Kind::NotFound, "not found"});
    return std::unexpected(Failure{ClientError::Kind::Io, "cannot be read: " + common::os_error_text(err)});
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    return std::unexpected(Failure{ClientError::Kind::Io, "cannot be read: " + common::os_error_text(err)});
  }
  if (static_cast<uint64_t>(st.st_size) > request.limit) {
    return std::unexpected(Failure{ClientError::Kind::TooLarge, too_large_text(request)});
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure{ClientError::Kind::TooLarge,
                                   fmt::format("out of memory holding the body ({} bytes)", st.st_size)});
  }
  auto have = common::read_at(fd->get(), bytes, 0);
  if (!have) {
    return std::unexpected(Failure{ClientError::Kind::Io, "cannot be read: " + common::os_error_text(have.error().code())});
  }
  bytes.resize(*have);
  return bytes;
}

}  // namespace

std::expected<Root, ClientError> parse_root(std::string_view source) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(ClientError(ClientError::Kind::BadSource, fmt::format("{}: {}", source, why)));
  };
  if (source.empty()) return bad("empty source");
  if (starts_with_nocase(source, "http://") || starts_with_nocase(source, "https://")) {
    const size_t host = source.find("://") + 3;
    if (host >= source.size() || source[host] == '/') return bad("URL has no host");
    if (source.find_first_of("?#") != std::string_view::npos) {
      return bad("a distribution root URL has no query or fragment");
    }
    std::string base(source);
    if (base.back() != '/') base.push_back('/');
    return Root{false, std::move(base)};
  }
  if (starts_with_nocase(source, "file://")) {
    std::string_view rest = source.substr(7);
    if (starts_with_nocase(rest, "localhost/")) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return bad("a file:// URL needs an absolute path");
    auto path = percent_decode(rest);
    if (!path) return bad("bad percent-encoding");
    if (path->back() != '/') path->push_back('/');
    return Root{true, std::move(*path)};
  }
  if (const size_t colon = source.find("://"); colon != std::string_view::npos &&
      std::all_of(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    return bad("unsupported URL scheme (expected http, https or file)");
  }
  std::string base(source);
  if (base.back() != '/') base.push_back('/');
  return Root{true, std::move(base)};
}

std::string join(const Root& root, std::string_view path) {
  if (root.local) return root.base + std::string(path);
  return root.base + http::percent_encode(path, true);
}

// Error pages are read up to this much, then the transfer stops; enough
// for any server's real page, so a connection is kept when it can be.
constexpr uint64_t kErrorPageBytes = 4u << 10;

http::Settings engine_settings(const TransferSettings& settings) {
  http::Settings out;
  out.jobs = settings.jobs;
  out.timeout_seconds = settings.timeout_seconds;
  out.retries = settings.retries;
  out.backoff_seconds = settings.backoff_seconds;
  out.max_backoff_seconds = settings.max_backoff_seconds;
  out.min_bytes_per_second = settings.min_bytes_per_second;
  // No retry starts later than two timeouts after the first attempt: with
  // the floor, one file costs a server at most about three timeouts plus its
  // length at the floor speed, however its failures are mixed.
  out.retry_window_seconds = 2 * settings.timeout_seconds;
  out.ca_file = settings.ca_file;
  out.user_agent = "corvanth-client/1";
  return out;
}

struct Transfers::Engine {
  explicit Engine(const TransferSettings& settings) : http(engine_settings(settings)) {}
  http::Transfers http;
};

Transfers::Transfers(std::vector<Root> roots, TransferSettings settings, common::MemoryBudget* budget)
    : roots_(std::move(roots)), settings_(settings), budget_(budget) {
  settings_.jobs = std::max(settings_.jobs, 1u);
  engine_ = std::make_unique<Engine>(settings_);
}

Transfers::~Transfers() = default;

void Transfers::run(std::span<const Request> requests, const Check& check, const Done& done) {
  // Where each request is: the root it is on and the failures so far.
  struct Progress {
    size_t root = 0;
    Outcome outcome;
  };
  std::vector<Progress> progress(requests.size());
  std::deque<size_t> again;    // requests to start on their next root, first
  std::deque<size_t> waiting;  // requests whose size did not fit the budget beside the others
  size_t fresh = 0;            // the first request not yet started
  // Charges are made in place and never moved: the vector is never resized.
  std::vector<std::optional<common::BudgetCharge>> charges(requests.size());
  size_t holding = 0;  // requests of this run holding a charge

  auto finish = [&](size_t index, Outcome outcome) {
    if (charges[index]) {
      charges[index].reset();
      --holding;
    }
    done(index, std::move(outcome));
  };

  // True when the request may start: its size is charged (or it has none).
  // Otherwise it waits for others to finish, or, with nothing held, fails.
  auto take_charge = [&](size_t index) {
    const std::optional<uint64_t>& size = requests[index].recorded;
    if (budget_ == nullptr || !size) return true;
    charges[index].emplace(budget_, *size);
    if (*charges[index]) {
      ++holding;
      return true;
    }
    charges[index].reset();
    if (holding > 0) {
      waiting.push_back(index);
      return false;
    }
    Outcome outcome;
    outcome.failures.emplace_back(
        join(roots_[0], requests[index].path),
        Failure{ClientError::Kind::TooLarge,
                fmt::format("recorded size {} cannot be held: {}", *size, budget_->refusal(*size))});
    finish(index, std::move(outcome));
    return false;
  };

  // After a final failure on the current root: the next root, or the end
  // with every failure collected.
  auto fall_back = [&](size_t index, Failure failure, unsigned attempts) {
    Progress& p = progress[index];
    if (attempts > 1) failure.what += fmt::format(" ({} attempts)", attempts);
    p.outcome.failures.emplace_back(join(roots_[p.root], requests[index].path), std::move(failure));
    if (++p.root < roots_.size()) {
      again.push_front(index);
      return;
    }
    finish(index, std::move(p.outcome));
  };

  auto succeed = [&](size_t index, std::vector<uint8_t> bytes, std::string url, unsigned attempts) {
    if (auto bad = check(index, bytes)) {
      fall_back(index, std::move(*bad), attempts);
      return;
    }
    Progress& p = progress[index];
    p.outcome.ok = Fetched{std::move(bytes), std::move(url)};
    p.outcome.failures.clear();
    finish(index, std::move(p.outcome));
  };

  const auto next = [&]() -> std::optional<http::Request> {
    // Each waiting request is tried once per call: they fit only after
    // others have finished.
    size_t waiting_tries = waiting.size();
    for (;;) {
      size_t index = 0;
      if (!again.empty()) {
        index = again.front();  // holds its charge from its first root
        again.pop_front();
      } else if (waiting_tries > 0) {
        --waiting_tries;
        index = waiting.front();
        waiting.pop_front();
        if (!take_charge(index)) continue;
      } else if (fresh < requests.size()) {
        index = fresh++;
        if (!take_charge(index)) continue;
      } else if (!waiting.empty() && holding == 0) {
        // Nothing left to wait for: each now fits or fails.
        waiting_tries = waiting.size();
        continue;
      } else {
        return std::nullopt;
      }
      const Root& root = roots_[progress[index].root];
      const std::string url = join(root, requests[index].path);
      if (root.local) {
        auto bytes = read_local(url, requests[index]);
        if (!bytes) {
          fall_back(index, std::move(bytes.error()), 1);
        } else {
          succeed(index, std::move(*bytes), url, 1);
        }
        continue;
      }
      http::Request request;
      request.url = url;
      request.follow_redirects = true;
      request.body_limit = requests[index].limit;
      request.error_body_limit = kErrorPageBytes;  // an error page is never used; it is read to keep the connection
      request.id = index;
      return request;
    }
  };

  const auto finished = [&](http::Request& request, http::Result result) {
    const size_t index = request.id;
    if (!result) {
      const http::TransferError& error = result.error();
      switch (error.kind()) {
        case http::TransferError::Kind::Timeout:
          fall_back(index, Failure{ClientError::Kind::Timeout, error.to_string()}, error.attempts());
          return;
        case http::TransferError::Kind::TooLarge:
          fall_back(index, Failure{ClientError::Kind::TooLarge, too_large_text(requests[index])}, error.attempts());
          return;
        case http::TransferError::Kind::Memory:
          fall_back(index, Failure{ClientError::Kind::TooLarge, error.to_string()}, error.attempts());
          return;
        case http::TransferError::Kind::Redirect:
          fall_back(index, Failure{ClientError::Kind::Http, error.to_string()}, error.attempts());
          return;
        default:
          fall_back(index, Failure{ClientError::Kind::Connect, error.to_string()}, error.attempts());
          return;
      }
    }
    if (result->status >= 200 && result->status < 300) {
      succeed(index, std::move(result->body), std::move(result->url), result->attempts);
      return;
    }
    const auto kind = result->status == 404 ? ClientError::Kind::NotFound : ClientError::Kind::Http;
    fall_back(index, Failure{kind, fmt::format("HTTP {}", result->status)}, result->attempts);
  };

  engine_->http.run(next, finished);
}

}  // namespace client::detail
