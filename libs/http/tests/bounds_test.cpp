// What a hostile server can cost the engine: a body sent too slowly or not
// at all, an error page or a redirect that never ends, and a redirect from
// https down to http. Served by an in-process server (plain or TLS, with a
// certificate made for the test) whose answers are paced as scripted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common_testing/temp_dir.h"
#include "http/transfers.h"
#include "test_certificate.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 200;
  std::vector<std::string> headers;  // extra header lines
  std::string body;
  // Sent `chunk` bytes at a time, `pause` apart (0: all at once).
  size_t chunk = 0;
  std::chrono::milliseconds pause{0};
  bool endless = false;  // the body repeats until the client goes (no Content-Length)
  bool stall = false;    // after the headers nothing is sent until the client goes
  bool keep_alive = false;  // no "Connection: close"
};

// One thread per connection; each path answers the same every time.
class PacedServer {
 public:
  explicit PacedServer(const http_testing::TestCertificate* tls = nullptr) {
    if (tls != nullptr) ctx_ = tls->server_context();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PacedServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  PacedServer(const PacedServer&) = delete;
  PacedServer& operator=(const PacedServer&) = delete;

  std::string url(std::string_view path) const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }
  // Body bytes sent on every connection so far.
  uint64_t sent() const { return sent_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) workers_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    const auto send_all = [&](std::string_view data) {
      while (!data.empty()) {
        const ssize_t n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                         : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (ssl == nullptr || SSL_pending(ssl) == 0) {
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      const ssize_t n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer) : ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const size_t space = head.find(' ');
    const std::string path = space == std::string::npos ? "" : head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    Answer a{404, {}, "", 0, {}, false, false};
    {
      std::lock_guard lock(mutex_);
      ++hits_[path];
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
    if (!a.keep_alive) reply += "Connection: close\r\n";
    if (!a.endless && !a.stall) reply += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    for (const auto& h : a.headers) reply += h + "\r\n";
    reply += "\r\n";
    // The client going away ends every loop: a failed send, or stopping.
    bool open = send_all(reply);
    const auto pace = [&](std::string_view piece) {
      open = open && send_all(piece);
      if (open) sent_ += piece.size();
      if (a.pause.count() > 0) std::this_thread::sleep_for(a.pause);
    };
    if (a.stall) {
      while (open && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, MSG_PEEK) <= 0) break;
      }
      open = false;
    }
    do {
      for (size_t at = 0; open && !stopping_ && at < a.body.size();) {
        const size_t n = a.chunk == 0 ? a.body.size() : std::min(a.chunk, a.body.size() - at);
        pace(std::string_view(a.body).substr(at, n));
        at += n;
      }
    } while (a.endless && open && !stopping_);
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0};
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> workers_;  // joined at the end (the acceptor alone adds to it)
  std::thread acceptor_;
};

Settings quick() {
  Settings s;
  s.jobs = 2;
  s.timeout_seconds = 1;
  s.retries = 3;
  s.backoff_seconds = 0.01;
  s.max_backoff_seconds = 0.05;
  return s;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Each row: what the engine returns, how many requests it made, and that it
// did not read on past its bounds (the wall time is printed, not asserted:
// the bytes sent tell whether the engine stopped).
TEST(Bounds, SlowStalledAndEndlessResponses) {
  const std::string kilobyte(1024, 'k');
  struct Row {
    const char* name;
    Answer answer;
    uint64_t error_body_limit;
    std::string error;  // expected TransferError text; empty: a Response
    long status;        // of the Response
    size_t kept;        // body bytes of the Response
    int requests;
    uint64_t most_sent;  // body bytes the server may have sent in all
  };
  const std::vector<Row> rows = {
      // 10 bytes a second: one window of 1 s moves about 10 of the 1024 the
      // floor asks for; retried once, then final.
      {"Trickle", {200, {}, std::string(600, 't'), 1, std::chrono::milliseconds(100)}, 64 << 10,
       "timed out: ", 0, 0, 2, 100},
      {"Stall", {200, {}, std::string(600, 's'), 0, {}, false, true}, 64 << 10,
       "timed out: no progress for 1 s", 0, 0, 2, 0},
      // Three times the floor for two seconds: passes.
      {"SteadyAboveTheFloor", {200, {}, std::string(6000, 'f'), 300, std::chrono::milliseconds(100)}, 64 << 10, "",
       200, 6000, 1, 6000},
      // An endless error page at full speed is cut at its cap, and is the
      // final answer (404 is not retried).
      {"EndlessErrorPage", {404, {}, kilobyte, 0, {}, true}, 4096, "", 404, 4096, 1, 64u << 20},
      // A retriable status with an endless page: each attempt stops at the cap.
      {"EndlessRetriableErrorPage", {503, {}, kilobyte, 0, {}, true}, 0, "", 503, 0, 4, 256u << 20},
      {"EndlessErrorPageTrickled", {500, {}, "e", 1, std::chrono::milliseconds(200), true}, 4096,
       "timed out: ", 0, 0, 2, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacedServer server;
    server.answer("/x", row.answer);
    Request request;
    request.url = server.url("/x");
    request.error_body_limit = row.error_body_limit;
    Transfers transfers(quick());
    const auto t0 = Clock::now();
    auto result = transfers.perform(request);
    std::printf("%s: %.2f s, %llu bytes sent\n", row.name, seconds_since(t0),
                static_cast<unsigned long long>(server.sent()));
    EXPECT_EQ(server.hits("/x"), row.requests);
    EXPECT_LE(server.sent(), row.most_sent);
    if (!row.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), TransferError::Kind::Timeout);
      EXPECT_TRUE(result.error().to_string().starts_with(row.error)) << result.error().to_string();
      EXPECT_EQ(result.error().attempts(), 2u);
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->status, row.status);
    EXPECT_EQ(result->body.size(), row.kept);
  }
}

// Fast failures stop being retried once the window has passed, whatever
// `retries` allows.
TEST(Bounds, RetriesEndWithTheRetryWindow) {
  PacedServer server;
  server.answer("/x", {503, {}, "busy"});
  Settings settings = quick();
  settings.retries = 50;
  settings.backoff_seconds = 0.2;
  settings.max_backoff_seconds = 0.2;
  settings.retry_window_seconds = 0.5;
  Transfers transfers(settings);
  Request request;
  request.url = server.url("/x");
  auto result = transfers.perform(request);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->status, 503);
  // Waits of 0.1 to 0.2 s: at most five fit in the window.
  EXPECT_GE(result->attempts, 3u);
  EXPECT_LE(result->attempts, 6u);
  EXPECT_EQ(server.hits("/x"), static_cast<int>(result->attempts));
}

TEST(Bounds, TheSlowMessageNamesTheFloor) {
  PacedServer server;
  server.answer("/x", {200, {}, std::string(600, 't'), 1, std::chrono::milliseconds(100)});
  Settings settings = quick();
  settings.retries = 0;
  settings.min_bytes_per_second = 100;
  Transfers transfers(settings);
  Request request;
  request.url = server.url("/x");
  auto result = transfers.perform(request);
  ASSERT_FALSE(result);
  // About ten bytes in the first window: the count itself depends on timing.
  const std::string text = result.error().to_string();
  EXPECT_TRUE(text.starts_with("timed out: ")) << text;
  EXPECT_TRUE(text.ends_with(" bytes in 1 s, under the floor of 100 bytes/s")) << text;
  EXPECT_EQ(server.hits("/x"), 1);
}

// Redirects are followed within a scheme and from http up to https, never
// from https down; the response names where the body came from.
TEST(Bounds, RedirectsNeverLeaveHttps) {
  common_testing::TempDir tmp;
  http_testing::TestCertificate cert(tmp.path());
  PacedServer plain;
  PacedServer secure(&cert);
  plain.answer("/body", {200, {}, "plain body"});
  secure.answer("/body", {200, {}, "secure body"});
  plain.answer("/to-plain", {302, {"Location: " + plain.url("/body")}, ""});
  plain.answer("/to-secure", {302, {"Location: " + secure.url("/body")}, ""});
  secure.answer("/to-secure", {301, {"Location: " + secure.url("/body")}, ""});
  secure.answer("/to-plain", {302, {"Location: " + plain.url("/body")}, ""});
  secure.answer("/to-plain-relayed", {307, {"Location: " + secure.url("/to-plain")}, ""});
  secure.answer("/endless-redirect", {302, {"Location: " + secure.url("/body")}, std::string(1024, 'r'), 0, {}, true});
  // A redirect announcing a terabyte on a connection kept open.
  plain.answer("/endless-kept-redirect", {302, {"Location: " + plain.url("/body"), "Content-Length: 1000000000000"},
                                          std::string(1024, 'r'), 0, {}, true, false, true});

  struct Row {
    PacedServer* server;
    const char* path;
    std::string url;    // the final URL, or empty
    std::string body;
    std::string error;  // when refused
  };
  const std::vector<Row> rows = {
      {&plain, "/to-plain", plain.url("/body"), "plain body", ""},
      {&plain, "/to-secure", secure.url("/body"), "secure body", ""},
      {&secure, "/to-secure", secure.url("/body"), "secure body", ""},
      {&secure, "/endless-redirect", secure.url("/body"), "secure body", ""},
      {&plain, "/endless-kept-redirect", "", "", "the body of a redirect (HTTP 302) passed the 65536-byte limit (cut off)"},
      {&secure, "/to-plain", "", "", "redirect from https to " + plain.url("/body") + " refused"},
      {&secure, "/to-plain-relayed", "", "", "redirect from https to " + plain.url("/body") + " refused"},
  };
  Settings settings = quick();
  settings.ca_file = cert.pem_path();
  Transfers transfers(settings);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server->url(row.path));
    Request request;
    request.url = row.server->url(row.path);
    request.follow_redirects = true;
    auto result = transfers.perform(request);
    if (!row.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), TransferError::Kind::Redirect);
      EXPECT_EQ(result.error().to_string(), row.error);
      EXPECT_EQ(result.error().attempts(), 1u);
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(std::string(result->body.begin(), result->body.end()), row.body);
    EXPECT_EQ(result->url, row.url);
  }
  EXPECT_EQ(plain.hits("/body"), 1);  // never from a refused redirect
}

}  // namespace
}  // namespace http
