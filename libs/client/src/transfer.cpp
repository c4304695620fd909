#include "transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "common/file.h"
#include "common/hex.h"
#include "common/io.h"

namespace client::detail {

namespace {

using Clock = std::chrono::steady_clock;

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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request's progress through the roots.
struct State {
  size_t index = 0;
  const Request* request = nullptr;
  size_t root = 0;       // index into the roots
  unsigned attempt = 0;  // attempts already failed on this root
  Outcome outcome;
  std::vector<uint8_t> body;
  bool overflow = false;
  bool stalled = false;
  Clock::time_point last_progress{};
  curl_off_t received = -1;
  double timeout_seconds = 30;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point due{};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return length;  // an error page: not kept
  if (length > state->request->limit - std::min<uint64_t>(state->body.size(), state->request->limit)) {
    state->overflow = true;
    return 0;  // aborts the transfer: nothing past the limit is buffered
  }
  state->body.insert(state->body.end(), data, data + length);
  return length;
}

// Called by curl at least once a second: a transfer whose received byte
// count has not moved for the timeout is stopped.
int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* state = static_cast<State*>(user);
  const auto at = Clock::now();
  if (now != state->received) {
    state->received = now;
    state->last_progress = at;
    return 0;
  }
  if (std::chrono::duration<double>(at - state->last_progress).count() >= state->timeout_seconds) {
    state->stalled = true;
    return 1;
  }
  return 0;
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
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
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
  std::string url = root.base;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[u >> 4]);
      url.push_back(kHex[u & 15]);
    }
  }
  return url;
}

struct Transfers::Engine {
  CURLM* multi = nullptr;
  std::vector<CURL*> idle;
  std::minstd_rand random{std::random_device{}()};

  explicit Engine(unsigned jobs) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(jobs));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(jobs));
  }
  ~Engine() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  CURL* take_easy() {
    if (idle.empty()) return curl_easy_init();
    CURL* easy = idle.back();
    idle.pop_back();
    curl_easy_reset(easy);
    return easy;
  }
};

Transfers::Transfers(std::vector<Root> roots, TransferSettings settings)
    : roots_(std::move(roots)), settings_(settings), engine_(std::make_unique<Engine>(std::max(settings.jobs, 1u))) {
  settings_.jobs = std::max(settings_.jobs, 1u);
}

Transfers::~Transfers() = default;

void Transfers::run(std::span<const Request> requests, const Check& check, const Done& done) {
  Engine& engine = *engine_;
  std::deque<std::unique_ptr<State>> ready;
  std::vector<std::unique_ptr<State>> delayed;
  std::unordered_map<CURL*, std::unique_ptr<State>> running;
  size_t next = 0;

  const long connect_ms = std::max(1L, std::lround(settings_.timeout_seconds * 1000));

  auto backoff = [&](unsigned attempt) {
    const double base = settings_.backoff_seconds * std::pow(2.0, static_cast<double>(attempt - 1));
    const double capped = std::min(base, settings_.max_backoff_seconds);
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return capped * jitter(engine.random);
  };

  // After a failure on the current root: retry there, move to the next
  // root, or finish with every failure collected.
  auto fail = [&](std::unique_ptr<State>&& state, Failure failure, bool retriable, double retry_after) {
    if (retriable && state->attempt < settings_.retries) {
      ++state->attempt;
      double wait = backoff(state->attempt);
      if (retry_after > 0) wait = std::min(std::max(wait, retry_after), settings_.max_backoff_seconds);
      state->due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
      delayed.push_back(std::move(state));
      return;
    }
    if (state->attempt > 0) failure.what += fmt::format(" ({} attempts)", state->attempt + 1);
    state->outcome.failures.emplace_back(join(roots_[state->root], state->request->path), std::move(failure));
    state->attempt = 0;
    if (++state->root < roots_.size()) {
      ready.push_front(std::move(state));
      return;
    }
    done(state->index, std::move(state->outcome));
  };

  auto succeed = [&](std::unique_ptr<State>&& state, std::vector<uint8_t> bytes) {
    if (auto bad = check(state->index, bytes)) {
      fail(std::move(state), std::move(*bad), false, 0);
      return;
    }
    state->outcome.ok = Fetched{std::move(bytes), join(roots_[state->root], state->request->path)};
    state->outcome.failures.clear();
    done(state->index, std::move(state->outcome));
  };

  auto start = [&](std::unique_ptr<State>&& state) {
    const Root& root = roots_[state->root];
    const std::string url = join(root, state->request->path);
    if (root.local) {
      auto bytes = read_local(url, *state->request);
      if (!bytes) {
        fail(std::move(state), std::move(bytes.error()), false, 0);
      } else {
        succeed(std::move(state), std::move(*bytes));
      }
      return;
    }
    CURL* easy = engine.take_easy();
    state->easy = easy;
    state->body.clear();
    if (state->request->recorded) {
      state->body.reserve(static_cast<size_t>(std::min(*state->request->recorded, state->request->limit)));
    }
    state->overflow = false;
    state->stalled = false;
    state->received = -1;
    state->last_progress = Clock::now();
    state->timeout_seconds = settings_.timeout_seconds;
    state->errbuf[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state.get());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "corvanth-client/1");
    curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());
    curl_multi_add_handle(engine.multi, easy);
    running.emplace(easy, std::move(state));
  };

  auto finish = [&](CURL* easy, CURLcode code) {
    auto node = running.extract(easy);
    std::unique_ptr<State> state = std::move(node.mapped());
    curl_multi_remove_handle(engine.multi, easy);
    state->easy = nullptr;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t retry_after = 0;
    curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retry_after);
    engine.idle.push_back(easy);
    const std::string detail = state->errbuf[0] != '\0' ? std::string(state->errbuf) : curl_easy_strerror(code);

    if (state->overflow) {
      fail(std::move(state), Failure{ClientError::Kind::TooLarge, too_large_text(*state->request)}, false, 0);
      return;
    }
    switch (code) {
      case CURLE_OK:
        break;
      case CURLE_ABORTED_BY_CALLBACK:
        if (!state->stalled) {
          fail(std::move(state), Failure{ClientError::Kind::Connect, detail}, false, 0);
          return;
        }
        [[fallthrough]];
      case CURLE_OPERATION_TIMEDOUT:
        fail(std::move(state),
             Failure{ClientError::Kind::Timeout, fmt::format("timed out: no progress for {} s", settings_.timeout_seconds)},
             true, 0);
        return;
      case CURLE_PARTIAL_FILE:
        fail(std::move(state), Failure{ClientError::Kind::Connect, "body cut short: " + detail}, true, 0);
        return;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        fail(std::move(state), Failure{ClientError::Kind::Connect, "connection failed: " + detail}, true, 0);
        return;
      default:
        fail(std::move(state), Failure{ClientError::Kind::Connect, detail}, false, 0);
        return;
    }
    if (status >= 200 && status < 300) {
      std::vector<uint8_t> bytes = std::move(state->body);
      succeed(std::move(state), std::move(bytes));
      return;
    }
    const bool retriable = status == 408 || status == 429 || (status >= 500 && status < 600);
    const auto kind = status == 404 ? ClientError::Kind::NotFound : ClientError::Kind::Http;
    fail(std::move(state), Failure{kind, fmt::format("HTTP {}", status)}, retriable, static_cast<double>(retry_after));
  };

  while (next < requests.size() || !ready.empty() || !delayed.empty() || !running.empty()) {
    const auto now = Clock::now();
    // Due retries go first, earliest first.
    std::sort(delayed.begin(), delayed.end(), [](const auto& a, const auto& b) { return a->due > b->due; });
    while (!delayed.empty() && delayed.back()->due <= now) {
      ready.push_front(std::move(delayed.back()));
      delayed.pop_back();
    }
    while (running.size() < settings_.jobs && (!ready.empty() || next < requests.size())) {
      std::unique_ptr<State> state;
      if (!ready.empty()) {
        state = std::move(ready.front());
        ready.pop_front();
      } else {
        state = std::make_unique<State>();
        state->index = next;
        state->request = &requests[next];
        ++next;
      }
      start(std::move(state));
    }
    if (running.empty()) {
      if (ready.empty() && !delayed.empty()) std::this_thread::sleep_until(delayed.back()->due);
      continue;
    }
    int still = 0;
    curl_multi_perform(engine.multi, &still);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(engine.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    if (!ready.empty() && running.size() < settings_.jobs) continue;
    int wait_ms = 1000;
    if (!delayed.empty()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(delayed.back()->due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(until.count(), 0, wait_ms));
    }
    if (!running.empty()) curl_multi_poll(engine.multi, nullptr, 0, wait_ms, nullptr);
  }
}

}  // namespace client::detail
