/*
 * Runs the transfer engine on libcurl's multi interface. run() wraps each request from `next` in a
 * State, starts it on a pooled easy handle and drives every handle with curl_multi_perform and
 * curl_multi_poll. When curl reports a handle done, finish() turns the outcome into a final
 * Response, a final TransferError, or a retry queued with a due time. The curl callbacks get the
 * State through their user pointer and only set fields; finish() reads those flags before it looks
 * at curl's result code. Retries wait in `delayed` until due, then move to `ready` and start
 * before any new request; the multi handle and idle easy handles outlive each run.
 */
#include "http/transfers.h"

#include <curl/curl.h>
#include <fmt/format.h>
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

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// ASCII-only lowering that ignores the locale; bytes outside A-Z come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Used for header names and the URL scheme; different lengths never match.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips leading blanks, and trailing blanks plus CR and LF, because curl hands over each header
// line with its line ending still attached.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// curl_global_init must not run twice at once, so call_once runs it once per process however many
// Engines are built.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request's progress through its attempts.
struct State {
  Request request;
  unsigned attempt = 0;  // attempts already failed
  Response response;
  uint64_t body_sent = 0;  // request body bytes handed to the transfer in this attempt
  int read_error = 0;      // errno of a failed body read; EIO for a file that shrank
  // Set by on_body when a 2xx body passes body_limit; finish reports it as TooLarge.
  bool overflow = false;
  // Set when appending to the body throws bad_alloc; finish reports it as Memory.
  bool out_of_memory = false;
  bool error_body_full = false;  // an error response's body reached its cap: the response is complete
  long redirect_overflow = 0;    // the status of a redirect whose body passed the error body cap
  // Set by on_progress when no byte moved for the timeout, or when a speed window moved nothing.
  bool stalled = false;
  // Set when a speed window moved some bytes but fewer than the floor; slow_bytes keeps how many.
  bool slow = false;
  unsigned timeouts = 0;  // attempts that timed out so far (kept across attempts)
  Clock::time_point first_start{};  // when the first attempt began
  Clock::time_point last_progress{};
  curl_off_t moved = -1;  // bytes up and down at the last progress call
  Clock::time_point window_start{};
  curl_off_t window_moved = 0;  // bytes up and down when the window started
  curl_off_t slow_bytes = 0;    // what the window that failed moved
  // Copied from the settings in start() so the callbacks read them through the State alone.
  double timeout_seconds = 30;
  double min_bytes_per_second = 0;
  // The handle of the attempt in flight; finish sets it to null once the handle goes back to the
  // idle list.
  CURL* easy = nullptr;
  // Owned here: freed by the destructor, and by start() before each attempt builds a new list.
  curl_slist* header_list = nullptr;
  // curl writes its message here on failure; start() empties it before each attempt.
  char errbuf[CURL_ERROR_SIZE] = {};
  // When a queued retry may start; set by retry() and read by run()'s loop.
  Clock::time_point due{};

  ~State() { curl_slist_free_all(header_list); }

  uint64_t body_length() const { return request.file ? request.file->length : request.bytes.size(); }
  // A PUT or POST with no bytes still counts, so it goes out as an upload declaring a length of 0.
  bool has_body() const {
    return request.file.has_value() || !request.bytes.empty() || request.method == "PUT" || request.method == "POST";
  }
};

// Returning anything other than `length` makes curl stop with CURLE_WRITE_ERROR; finish tells the
// reasons apart by the flags set here.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  const size_t length = size * count;
  long status = 0;
  // The status is read on every chunk because the limit that applies depends on whether the
  // response being delivered is a 2xx.
  curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
  std::vector<uint8_t>& body = state->response.body;
  const bool success = status >= 200 && status < 300;
  const uint64_t limit = success ? state->request.body_limit : state->request.error_body_limit;
  // Room left under the limit, clamped so a body already at the limit gives 0. Example: error
  // limit 65536 with 65000 bytes held leaves 536.
  const uint64_t room = limit - std::min<uint64_t>(body.size(), limit);
  // An exception must not cross curl's C frames: a body that cannot be held
  // stops the transfer instead.
  // A successful body is held in one allocation of its announced size, or
  // of the limit when none is announced, so holding it never costs more than
  // its size (growing by doubling holds one and a half times it while it
  // copies). Pages not yet written are not memory in use; where the space
  // cannot even be reserved, the body grows as it comes.
  if (success && body.capacity() == 0) {
    curl_off_t announced = -1;
    curl_easy_getinfo(state->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // Example: Content-Length 1000 under a 16 MiB limit reserves 1000 bytes; an absent or zero
    // length reserves the whole limit.
    const uint64_t expected = announced > 0 ? std::min<uint64_t>(static_cast<uint64_t>(announced), limit) : limit;
    try {
      body.reserve(static_cast<size_t>(expected));
    } catch (const std::exception&) {
    }
  }
  try {
    if (length > room) {
      if (success) {
        state->overflow = true;
        return 0;  // aborts the transfer: nothing past the limit is buffered
      }
      // Error responses keep what fits. Example: 65000 held, limit 65536, a 1000-byte chunk: 536
      // bytes are kept and the flag is set.
      body.insert(body.end(), data, data + room);
      state->error_body_full = true;
      return 0;  // the rest of an error page is never read
    }
    body.insert(body.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    // Nothing past the failed append is kept; finish reports how many bytes were held.
    state->out_of_memory = true;
    return 0;
  }
  return length;
}

// curl calls this once per header line, the status line and the blank closing line included. The
// blank line has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // Restarting on every status line means only the final response's headers remain after a 100
    // Continue or a followed redirect.
    state->response.headers.clear();  // an interim (100) or redirect response's headers
    return length;
  }
  const size_t colon = line.find(':');
  // A colon at position 0 has no name before it, so that line is dropped.
  if (colon != std::string_view::npos && colon > 0) {
    state->response.headers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return length;
}

// body_sent is the position within the body, so a rewind from on_seek resends from there.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  // Bytes still to send, clamped at 0. Example: length 10 with 10 sent gives 0, and returning 0
  // tells curl the body has ended.
  const uint64_t left = state->body_length() - std::min(state->body_sent, state->body_length());
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, left));
  if (want == 0) return 0;
  if (!state->request.file) {
    std::memcpy(buffer, state->request.bytes.data() + state->body_sent, want);
    state->body_sent += want;
    return want;
  }
  const FileBody& file = *state->request.file;
  for (;;) {
    // A positional read at the body's offset plus what was already sent, so the descriptor's own
    // position is never used; EINTR retries the same read.
    const ssize_t got = ::pread(file.fd.get(), buffer, want, static_cast<off_t>(file.offset + state->body_sent));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      state->read_error = errno;
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {  // the file is shorter than the length announced
      state->read_error = EIO;
      return CURL_READFUNC_ABORT;
    }
    // A short read is fine: curl calls again for the rest.
    state->body_sent += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

// curl asks for this when it must send the body again within one attempt. Only an absolute
// position inside the body is accepted; anything else is refused.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* state = static_cast<State*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > state->body_length()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  state->body_sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called by curl at least once a second: a transfer that moved fewer bytes
// (sent plus received) than the floor asks for over a window of the timeout
// is stopped, and so is one whose byte count has not moved for the timeout
// (see transfers.h). The window is looked at first: when both are due at
// once, a window that moved some bytes reports them.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* state = static_cast<State*>(user);
  const auto at = Clock::now();
  // Upload and download counts together: either direction counts as progress.
  const curl_off_t moved = down + up;
  // The body of a redirect being followed never reaches on_body, and curl
  // reads all of it to keep the connection: the error body cap holds there.
  if (state->request.follow_redirects && down > 0 &&
      static_cast<uint64_t>(down) > state->request.error_body_limit) {
    // The status is checked so only a 3xx body being followed is cut; a large final body passes on
    // to on_body's own limits.
    long status = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      state->redirect_overflow = status;
      // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; finish checks
      // redirect_overflow before it looks at that code.
      return 1;
    }
  }
  // The speed window is checked only when a floor is set, and only once a full timeout has passed
  // since the window began.
  if (state->min_bytes_per_second > 0 &&
      std::chrono::duration<double>(at - state->window_start).count() >= state->timeout_seconds) {
    // The counts restart when a redirect is followed.
    const curl_off_t got = moved >= state->window_moved ? moved - state->window_moved : moved;
    // Example: timeout 30 s and floor 1024 bytes/s need 30720 bytes per window; 20000 bytes sets
    // slow, 0 sets stalled.
    if (static_cast<double>(got) < state->min_bytes_per_second * state->timeout_seconds) {
      (got == 0 ? state->stalled : state->slow) = true;
      state->slow_bytes = got;
      return 1;
    }
    // The window passed, so the next one starts now from the current count.
    state->window_start = at;
    state->window_moved = moved;
  }
  // A change in the count, either direction, resets the no-progress clock. Example: with a 30 s
  // timeout, a count unchanged for 30 s sets stalled.
  if (moved != state->moved) {
    state->moved = moved;
    state->last_progress = at;
  } else if (std::chrono::duration<double>(at - state->last_progress).count() >= state->timeout_seconds) {
    state->stalled = true;
    return 1;
  }
  return 0;
}

bool is_https(std::string_view url) { return url.size() >= 8 && equal_nocase(url.substr(0, 8), "https://"); }

}  // namespace

// A linear scan; with repeated names the earliest one wins.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equal_nocase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Output is at least the input's length. Example: a space becomes "%20", and "/" becomes "%2F"
// unless keep_slash.
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high and then the low nibble of the byte, in uppercase hex.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Holds the curl state shared by runs: the multi handle, the easy handles not in use, and the
// generator for retry jitter.
struct Transfers::Engine {
  CURLM* multi = nullptr;
  std::vector<CURL*> idle;
  std::minstd_rand random{std::random_device{}()};

  explicit Engine(unsigned jobs) {
    global_init();
    multi = curl_multi_init();
    // Lets several transfers share one HTTP/2 connection; total and per-host connections are both
    // capped at the job count.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(jobs));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(jobs));
  }
  ~Engine() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // curl_easy_reset clears the previous request's options, so start() sets every option again for
  // each attempt.
  CURL* take_easy() {
    if (idle.empty()) return curl_easy_init();
    CURL* easy = idle.back();
    idle.pop_back();
    curl_easy_reset(easy);
    return easy;
  }
};

Transfers::Transfers(Settings settings) : settings_(std::move(settings)) {
  // With 0 jobs run() could never start a request, so at least 1 is kept.
  settings_.jobs = std::max(settings_.jobs, 1u);
  engine_ = std::make_unique<Engine>(settings_.jobs);
}

Transfers::~Transfers() = default;

// Runs a one-request batch: `next` hands over the request once, and `done` moves it back with its
// result. run() returns only after that request has completed, so *result is set by then.
Result Transfers::perform(Request& request) {
  bool given = false;
  std::optional<Result> result;
  run(
      [&]() -> std::optional<Request> {
        if (given) return std::nullopt;
        given = true;
        return std::move(request);
      },
      [&](Request& r, Result r_result) {
        request = std::move(r);
        result = std::move(r_result);
      });
  return std::move(*result);
}

void Transfers::run(const Next& next, const Done& done) {
  Engine& engine = *engine_;
  std::deque<std::unique_ptr<State>> ready;     // due retries
  std::vector<std::unique_ptr<State>> delayed;  // retries waiting for their time
  // Keyed by easy handle so finish can find the State from curl's completion message; a State in
  // flight is owned only here.
  std::unordered_map<CURL*, std::unique_ptr<State>> running;
  bool drained = false;  // `next` had nothing at its last call

  // The connect timeout in milliseconds, at least 1 so a tiny setting never rounds to 0. Example:
  // 30 s gives 30000.
  const long connect_ms = std::max(1L, std::lround(settings_.timeout_seconds * 1000));

  // `attempt` counts from 1. Example: base 0.25 s gives 0.25, 0.5, 1, 2 s, capped at
  // max_backoff_seconds, then scaled by a random factor from 0.5 to 1.
  auto backoff = [&](unsigned attempt) {
    const double base = settings_.backoff_seconds * std::pow(2.0, static_cast<double>(attempt - 1));
    const double capped = std::min(base, settings_.max_backoff_seconds);
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return capped * jitter(engine.random);
  };

  // `done` sees the request still inside its State; the State is destroyed when the caller's
  // pointer goes away.
  auto complete = [&](std::unique_ptr<State>&& state, Result result) {
    done(state->request, std::move(result));
    drained = false;  // `done` may have made more work available
  };

  // Retries a retriable outcome while attempts remain; false when it is final.
  auto retry = [&](std::unique_ptr<State>& state, double retry_after) {
    if (state->attempt >= settings_.retries) return false;
    double wait = backoff(state->attempt + 1);
    // Retry-After only lengthens the wait, within the cap. Example: backoff 0.3 s and Retry-After
    // 10 give 10 s; Retry-After 60 with a 30 s cap gives 30 s.
    if (retry_after > 0) wait = std::min(std::max(wait, retry_after), settings_.max_backoff_seconds);
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    // Example: a 60 s window, a first attempt 50 s ago and a 15 s wait put the retry at 65 s, so
    // the outcome at hand becomes final.
    if (settings_.retry_window_seconds > 0 &&
        std::chrono::duration<double>(due - state->first_start).count() > settings_.retry_window_seconds) {
      return false;
    }
    // `attempt` rises only when a retry is queued, so a final result reports attempt + 1 attempts.
    ++state->attempt;
    state->due = due;
    delayed.push_back(std::move(state));
    return true;
  };

  // Errors passed with retriable false are final on their first occurrence, whatever attempts
  // remain.
  auto fail = [&](std::unique_ptr<State>&& state, TransferError::Kind kind, std::string what, bool retriable,
                  int os_error = 0) {
    if (retriable && retry(state, 0)) return;
    const unsigned attempts = state->attempt + 1;
    complete(std::move(state), std::unexpected(TransferError(kind, std::move(what), attempts, os_error)));
  };

  // A State is started again for each attempt, so every field set during an attempt is reset here;
  // attempt, timeouts and first_start carry over.
  auto start = [&](std::unique_ptr<State>&& state) {
    CURL* easy = engine.take_easy();
    const Request& request = state->request;
    state->easy = easy;
    state->response = Response{};
    state->body_sent = 0;
    state->read_error = 0;
    state->overflow = false;
    state->out_of_memory = false;
    state->error_body_full = false;
    state->redirect_overflow = 0;
    state->stalled = false;
    state->slow = false;
    state->moved = -1;
    state->last_progress = Clock::now();
    state->window_start = state->last_progress;
    state->window_moved = 0;
    state->slow_bytes = 0;
    state->timeout_seconds = settings_.timeout_seconds;
    state->min_bytes_per_second = settings_.min_bytes_per_second;
    // The retry window is measured from the first attempt only.
    if (state->attempt == 0) state->first_start = state->last_progress;
    state->errbuf[0] = '\0';
    // Frees the previous attempt's header list before the new one is built.
    curl_slist_free_all(state->header_list);
    state->header_list = nullptr;

    auto add_header = [&](const std::string& line) {
      state->header_list = curl_slist_append(state->header_list, line.c_str());
    };
    for (const Header& h : request.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (request.sign) {
      // curl's signer would sign the header that "Expect:" removes (as empty)
      // and the server would see a signature over a header never sent; a
      // signed upload keeps curl's 100-continue, which the server answers.
      add_header("x-amz-content-sha256: " +
                 (request.payload_sha256.empty() ? std::string("UNSIGNED-PAYLOAD") : request.payload_sha256));
      if (!request.sign->session_token.empty()) add_header("x-amz-security-token: " + request.sign->session_token);
      // Example: region us-east-1 and service s3 give "aws:amz:us-east-1:s3".
      const std::string scope = fmt::format("aws:amz:{}:{}", request.sign->region, request.sign->service);
      curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, scope.c_str());
      curl_easy_setopt(easy, CURLOPT_USERNAME, request.sign->access_key.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, request.sign->secret_key.c_str());
    } else {
      add_header("Expect:");  // no 100-continue round trip before a body
    }

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->header_list);
    // HEAD sets NOBODY so curl waits for no response body.
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (state->has_body()) {
      // Upload makes curl send a PUT with the declared length; other methods with a body are
      // renamed through CUSTOMREQUEST.
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(state->body_length()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, state.get());
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, state.get());
      if (request.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
      // Bodyless methods other than GET, such as DELETE, only change the method name.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // The progress callback drives both time bounds; no overall timeout is set here, so a steady
    // fast transfer may run as long as it needs.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state.get());
    if (request.follow_redirects) {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // From an https URL, redirects may only go to https; from http, to either.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
    if (!settings_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
    // Asks for HTTP/2 over TLS, and HTTP/1.1 for plain http.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    // Waits to share a connection that can multiplex rather than opening a new one at once.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());
    curl_multi_add_handle(engine.multi, easy);
    running.emplace(easy, std::move(state));
  };

  // Callback flags are checked before curl's code, because an abort from a callback surfaces only
  // as a generic write or abort error.
  auto finish = [&](CURL* easy, CURLcode code) {
    auto node = running.extract(easy);
    std::unique_ptr<State> state = std::move(node.mapped());
    // The handle leaves the multi before its results are read and it is returned to the idle list
    // for a later attempt.
    curl_multi_remove_handle(engine.multi, easy);
    state->easy = nullptr;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t retry_after = 0;
    curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retry_after);
    const char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    state->response.url = effective ? effective : state->request.url;
    engine.idle.push_back(easy);
    // Prefers curl's detailed message, falling back to the generic text for the code.
    const std::string detail = state->errbuf[0] != '\0' ? std::string(state->errbuf) : curl_easy_strerror(code);

    using Kind = TransferError::Kind;
    if (state->read_error != 0) {
      const int err = state->read_error;
      // Example: an EIO read after 4096 of 8192 bytes reads "the file ended after 4096 of its 8192
      // bytes"; other errors use strerror.
      const std::string why = state->body_sent < state->body_length() && err == EIO
                                  ? fmt::format("the file ended after {} of its {} bytes", state->body_sent,
                                                state->body_length())
                                  : std::string(std::strerror(err));
      fail(std::move(state), Kind::Body, "cannot read the request body: " + why, false, err);
      return;
    }
    if (state->overflow) {
      const uint64_t limit = state->request.body_limit;
      fail(std::move(state), Kind::TooLarge, fmt::format("body longer than the {}-byte limit (cut off)", limit),
           false);
      return;
    }
    if (state->out_of_memory) {
      const size_t held = state->response.body.size();
      fail(std::move(state), Kind::Memory, fmt::format("out of memory holding the body ({} bytes held)", held),
           false);
      return;
    }
    if (state->redirect_overflow != 0) {
      const std::string what = fmt::format("the body of a redirect (HTTP {}) passed the {}-byte limit (cut off)",
                                           state->redirect_overflow, state->request.error_body_limit);
      fail(std::move(state), Kind::Redirect, what, false);
      return;
    }
    // An error body stopped at its cap is a complete response, so it proceeds as a success with
    // the bytes kept.
    if (code == CURLE_WRITE_ERROR && state->error_body_full) code = CURLE_OK;
    // A timeout is retried `timeout_retries` times only.
    const auto timed_out = [&](std::string what) {
      const bool again = state->timeouts < settings_.timeout_retries;
      ++state->timeouts;
      fail(std::move(state), Kind::Timeout, std::move(what), again);
    };
    switch (code) {
      case CURLE_OK:
        break;
      case CURLE_ABORTED_BY_CALLBACK:
        if (state->slow) {
          timed_out(fmt::format("timed out: {} bytes in {} s, under the floor of {} bytes/s", state->slow_bytes,
                                settings_.timeout_seconds, settings_.min_bytes_per_second));
          return;
        }
        // An abort with neither timeout flag set is final as a connection error.
        if (!state->stalled) {
          fail(std::move(state), Kind::Connect, detail, false);
          return;
        }
        [[fallthrough]];
      // A connect that outlasts CONNECTTIMEOUT arrives here as well.
      case CURLE_OPERATION_TIMEDOUT:
        timed_out(fmt::format("timed out: no progress for {} s", settings_.timeout_seconds));
        return;
      case CURLE_UNSUPPORTED_PROTOCOL:
        // A refused https-to-http redirect shows up as an unsupported protocol; response.url then
        // holds the non-https URL curl stopped at.
        if (state->request.follow_redirects && is_https(state->request.url) && !is_https(state->response.url)) {
          const std::string to = state->response.url;
          fail(std::move(state), Kind::Redirect, fmt::format("redirect from https to {} refused", to), false);
          return;
        }
        fail(std::move(state), Kind::Other, detail, false);
        return;
      case CURLE_PARTIAL_FILE:
        // A body cut short is retried like a connection failure.
        fail(std::move(state), Kind::Connect, "body cut short: " + detail, true);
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
        fail(std::move(state), Kind::Connect, "connection failed: " + detail, true);
        return;
      // Any code not listed above is final.
      default:
        fail(std::move(state), Kind::Other, detail, false);
        return;
    }
    state->response.status = status;
    // Example: 503 is retried while attempts remain; 404 is final. A retriable status still
    // failing after the last attempt is returned as its Response.
    const bool retriable = status == 408 || status == 429 || (status >= 500 && status < 600);
    if (retriable && retry(state, static_cast<double>(retry_after))) return;
    state->response.attempts = state->attempt + 1;
    Response response = std::move(state->response);
    complete(std::move(state), std::move(response));
  };

  for (;;) {
    const auto now = Clock::now();
    // Due retries go first, earliest first.
    std::sort(delayed.begin(), delayed.end(), [](const auto& a, const auto& b) { return a->due > b->due; });
    while (!delayed.empty() && delayed.back()->due <= now) {
      ready.push_back(std::move(delayed.back()));
      delayed.pop_back();
    }
    // Due retries take free slots before any new request is asked for.
    while (running.size() < settings_.jobs && !ready.empty()) {
      std::unique_ptr<State> state = std::move(ready.front());
      ready.pop_front();
      start(std::move(state));
    }
    // Once `next` has nothing, it is not asked again until a completion clears `drained`.
    while (running.size() < settings_.jobs && !drained) {
      std::optional<Request> request = next();
      if (!request) {
        drained = true;
        break;
      }
      auto state = std::make_unique<State>();
      state->request = std::move(*request);
      start(std::move(state));
    }
    if (running.empty()) {
      if (delayed.empty() && ready.empty()) {
        if (drained) return;
        continue;
      }
      // Nothing in flight and no retry due yet: sleeps until the earliest one is due.
      if (ready.empty()) std::this_thread::sleep_until(delayed.back()->due);
      continue;
    }
    int still = 0;
    // The callbacks for all transfers run inside this call, on this thread.
    curl_multi_perform(engine.multi, &still);
    int queued = 0;
    // Reads every completion message; finish may queue a retry or call `done` for each.
    while (CURLMsg* msg = curl_multi_info_read(engine.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    // A free slot with work at hand: loop at once instead of waiting.
    if (running.size() < settings_.jobs && (!ready.empty() || !drained)) continue;
    // Waits at most 1 s, and less when a retry falls due sooner. Example: a retry due in 250 ms
    // gives 250.
    int wait_ms = 1000;
    if (!delayed.empty()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(delayed.back()->due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(until.count(), 0, wait_ms));
    }
    // Returns on socket activity or when the wait ends, and the loop then moves due retries and
    // starts work again.
    if (!running.empty()) curl_multi_poll(engine.multi, nullptr, 0, wait_ms, nullptr);
  }
}

}  // namespace http
