// The transfer engine's uploads and responses against an in-process server
// that records every request it gets (method, headers, the whole body) and
// answers from a script: bodies sent again whole on a retry, what a signed
// request carries, and the limits on what is kept of a response. Downloads,
// retries of every kind and Retry-After are covered through the client
// library's fault tests, which run on this engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "http/transfers.h"

namespace http {
namespace {

// One request as the server parsed it. header() compares names case-insensitively and returns the
// first match, or an empty string when there is none, so a missing header and an empty value look
// alike.
struct Seen {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const Header& h : headers) {
      if (std::equal(h.name.begin(), h.name.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return h.value;
      }
    }
    return {};
  }
};

// A scripted reply; by default it is a 200 with no body.
struct Answer {
  int status = 200;
  std::string body;
};

// One request per connection; the answers are given in order, the last repeats.
class RecordingServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, reads that port back with
  // getsockname, and only then starts the accept thread.
  explicit RecordingServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The loop sees stopping_ within one 50 ms poll, but a connection already being served finishes
  // first, which can take up to fill's 3 s waits.
  ~RecordingServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Returns a copy taken under the lock, because the server thread appends to seen_ concurrently.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Connections are accepted and served one at a time on this thread; the 50 ms poll timeout keeps
  // stopping_ checked while idle.
  void loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) serve(client);
    }
  }

  // Reads until `buffer` holds `want` bytes or the peer stops sending.
  static bool fill(int fd, std::string& buffer, size_t want) {
    // Each recv takes up to 64 KiB, so buffer may end up longer than want; the surplus stays in
    // buffer for the caller.
    char chunk[65536];
    while (buffer.size() < want) {
      pollfd p{fd, POLLIN, 0};
      // Three seconds without data, or a poll error, ends the read with false.
      if (::poll(&p, 1, 3000) <= 0) return false;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means the peer closed the connection; negative is a receive error.
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  // Parses one request (request line, headers and a Content-Length body), records it, and answers
  // with the next scripted reply. A connection whose head never completes is still recorded, as an
  // empty Seen, and still consumes an answer.
  void serve(int fd) {
    std::string data;
    size_t end = std::string::npos;
    // Asks for one byte more than is held until the blank line ending the head appears; since fill
    // appends whole chunks, data may already hold part of the body.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, data, data.size() + 1)) break;
    }
    Seen seen;
    if (end != std::string::npos) {
      // head keeps the CRLF of the last header line so that every line ends in CRLF for the loop
      // below; data is left with only the bytes after the blank line.
      std::string head = data.substr(0, end + 2);
      data.erase(0, end + 4);
      const size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      seen.method = first.substr(0, first.find(' '));
      // The target lies between the first and last spaces: "PUT /bucket/key%20one HTTP/1.1" gives
      // "/bucket/key%20one".
      seen.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      for (size_t at = line_end + 2; at < head.size();) {
        const size_t next = head.find("\r\n", at);
        const std::string line = head.substr(at, next - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          // The value starts at the first non-space after the colon; trailing spaces are kept.
          seen.headers.push_back({line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1))});
        }
        at = next + 2;
      }
      // Replies 100 Continue when asked, so a client waiting for it goes on to send the body.
      if (seen.header("Expect") == "100-continue") {
        const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::send(fd, go_on.data(), go_on.size(), MSG_NOSIGNAL);
      }
      // Without Content-Length no body is read; chunked bodies are not decoded.
      const size_t length = seen.header("Content-Length").empty() ? 0 : std::stoul(seen.header("Content-Length"));
      fill(fd, data, length);
      // The result of fill is not checked, so a short body is recorded as whatever arrived, and
      // substr drops any bytes past length.
      seen.body = data.substr(0, length);
    }
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      // The index is the number of requests already seen, clamped to the last answer: with three
      // answers, the fourth and every later request get the third.
      answer = answers_[std::min(seen_.size(), answers_.size() - 1)];
      seen_.push_back(std::move(seen));
    }
    // Connection: close, followed by shutdown and close, forces each attempt onto a new
    // connection, which the one-answer-per-connection counting depends on.
    const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                              std::to_string(answer.body.size()) + "\r\nX-Test: yes\r\nConnection: close\r\n\r\n" +
                              answer.body;
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor and read by the loop thread.
  std::atomic<bool> stopping_{false};
  // Guards seen_ and the choice of answer taken from its size.
  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Two retries allow up to three attempts, and backoff of 10 to 50 ms keeps the retry tests fast.
Settings quick() {
  Settings s;
  s.jobs = 2;
  s.timeout_seconds = 5;
  s.retries = 2;
  s.backoff_seconds = 0.01;
  s.max_backoff_seconds = 0.05;
  return s;
}

// Deterministic lowercase filler, so a misplaced or repeated chunk changes the bytes: i = 7 gives
// (217 + 1) % 26 = 10, which is 'k'.
std::string pattern(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
  return body;
}

// The body runs from offset 0 for `length` bytes, and length may exceed the file, as the
// short-file test relies on.
FileBody file_body(const std::filesystem::path& path, uint64_t length) {
  auto fd = common::open_file(path, O_RDONLY);
  EXPECT_TRUE(fd);
  return FileBody{std::move(*fd), 0, length};
}

// The 503 and the 500 both force retries, and each of the three attempts must carry the whole file
// again, the same target, the given payload hash and an Authorization header whose signed list
// covers the named headers.
TEST(Upload, ASignedBodyIsSentAgainWholeFromItsFileOnEveryRetry) {
  common_testing::TempDir temp;
  // 2u << 20 is 2,097,152, so the body is 2,097,485 bytes.
  const std::string content = pattern((2u << 20) + 333);  // several reads, and curl's 100-continue size
  common_testing::write_text(temp / "body", content);
  RecordingServer server({{503, "busy"}, {500, ""}, {200, "stored"}});

  Request request;
  request.method = "PUT";
  request.url = server.url("/bucket/key%20one");
  request.file = file_body(temp / "body", content.size());
  request.headers = {{"Content-Type", "application/octet-stream"}, {"x-amz-acl", "public-read"}};
  const std::string secret = "wJalrXUtnFEMI-K7MDENG-bPxRfiCYEXAMPLEKEY";
  request.sign = Signing{"AKIDEXAMPLE", secret, "", "eu-west-1", "s3"};
  // A fixed value rather than the body's real hash: the test checks that it reaches
  // x-amz-content-sha256 unchanged.
  request.payload_sha256 = std::string(64, 'a');
  Transfers transfers(quick());
  auto result = transfers.perform(request);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->attempts, 3u);
  EXPECT_EQ(std::string(result->body.begin(), result->body.end()), "stored");
  EXPECT_EQ(result->header("x-test"), "yes");
  EXPECT_TRUE(request.file.has_value() && request.file->fd.is_open());  // handed back

  const std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "PUT");
    EXPECT_EQ(s.target, "/bucket/key%20one");
    EXPECT_TRUE(s.body == content) << "attempt's body of " << s.body.size() << " bytes";
    EXPECT_EQ(s.header("x-amz-content-sha256"), std::string(64, 'a'));
    const std::string auth = s.header("Authorization");
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")) << auth;
    EXPECT_NE(auth.find("/eu-west-1/s3/aws4_request"), std::string::npos) << auth;
    const size_t signed_at = auth.find("SignedHeaders=");
    ASSERT_NE(signed_at, std::string::npos) << auth;
    // Takes the text from "SignedHeaders=" up to the next comma, so the name checks below look
    // only at the signed list.
    const std::string signed_headers = auth.substr(signed_at, auth.find(',', signed_at) - signed_at);
    for (const char* name : {"host", "x-amz-acl", "x-amz-content-sha256", "x-amz-date"}) {
      EXPECT_NE(signed_headers.find(name), std::string::npos) << name << " unsigned in " << signed_headers;
    }
    // No header value sent on the wire may contain the secret key.
    for (const Header& h : s.headers) EXPECT_EQ(h.value.find(secret), std::string::npos) << h.name;
  }
}

// A 1000-byte file announced as 1010 bytes fails after one attempt, with Kind::Body and EIO,
// instead of being retried.
TEST(Upload, AFileShorterThanAnnouncedFailsWithoutARetry) {
  common_testing::TempDir temp;
  common_testing::write_text(temp / "body", pattern(1000));
  RecordingServer server({{200, ""}});
  Request request;
  request.method = "PUT";
  request.url = server.url("/k");
  request.file = file_body(temp / "body", 1010);
  Transfers transfers(quick());
  auto result = transfers.perform(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TransferError::Kind::Body);
  EXPECT_EQ(result.error().to_string(), "cannot read the request body: the file ended after 1000 of its 1010 bytes");
  EXPECT_EQ(result.error().attempts(), 1u);
  EXPECT_EQ(result.error().os_error(), EIO);
}

TEST(Response, BodiesAreKeptUpToTheirLimits) {
  struct Row {
    const char* name;
    Answer answer;
    uint64_t body_limit;
    // A response with this much body kept, or (when npos) TooLarge.
    size_t kept;
  };
  // In the 404 row, a 100,000-byte error body against a limit of 10 still succeeds with 65,536
  // bytes kept, so error bodies are capped there rather than held to body_limit.
  const std::vector<Row> rows = {
      {"SuccessWithinLimit", {200, pattern(100)}, 100, 100},
      {"SuccessPastLimitIsCutOff", {200, pattern(101)}, 100, std::string::npos},
      {"ErrorBodyTruncatedSilently", {404, pattern(100000)}, 10, 65536},
      {"EmptyBody", {204, ""}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingServer server({row.answer});
    Request request;
    request.url = server.url("/x");
    request.body_limit = row.body_limit;
    Transfers transfers(quick());
    auto result = transfers.perform(request);
    EXPECT_EQ(server.seen().size(), 1u);
    if (row.kept == std::string::npos) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), TransferError::Kind::TooLarge);
      EXPECT_EQ(result.error().to_string(), "body longer than the 100-byte limit (cut off)");
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->status, row.answer.status);
    EXPECT_EQ(result->body.size(), row.kept);
    // Compares the kept bytes with the start of the scripted body, so a capped body must be an
    // exact prefix.
    EXPECT_TRUE(std::equal(result->body.begin(), result->body.end(), row.answer.body.begin()));
  }
}

// Every attempt gets a 503, and the third one is returned as a successful Result with its status
// and body instead of an error.
TEST(Response, AStatusStillRetriableAfterTheLastAttemptIsReturned) {
  RecordingServer server({{503, "<Error><Code>SlowDown</Code></Error>"}});
  Request request;
  request.method = "DELETE";
  request.url = server.url("/gone");
  Transfers transfers(quick());
  auto result = transfers.perform(request);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(result->attempts, 3u);
  EXPECT_EQ(std::string(result->body.begin(), result->body.end()), "<Error><Code>SlowDown</Code></Error>");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "DELETE");
}

// run pulls requests from the first callback until it returns nullopt and reports each finish to
// the second. Completions add work, so the queue can empty and refill. Starting from ids 0, 1 and
// 2, ids 0 to 5 each add id + 3, giving ids 0 to 8: nine requests.
TEST(Engine, RunsManyRequestsWithWorkAddedByCompletions) {
  RecordingServer server({{200, "ok"}});
  Transfers transfers(quick());
  size_t issued = 0;
  size_t completed = 0;
  std::vector<size_t> pending = {0, 1, 2};
  transfers.run(
      [&]() -> std::optional<Request> {
        if (pending.empty()) return std::nullopt;
        Request r;
        // Takes ids from the back, so the first three issued are 2, 1 and 0.
        r.id = pending.back();
        pending.pop_back();
        r.url = server.url("/n" + std::to_string(r.id));
        ++issued;
        return r;
      },
      [&](Request& r, Result result) {
        EXPECT_TRUE(result && result->status == 200);
        ++completed;
        if (r.id < 6) pending.push_back(r.id + 3);  // each of the first six brings one more
      });
  EXPECT_EQ(issued, 9u);
  EXPECT_EQ(completed, 9u);
  EXPECT_EQ(server.seen().size(), 9u);
}

}  // namespace
}  // namespace http
