#pragma once
// A small HTTP/1.1 server in the test process for the faults a static server
// cannot produce on demand: each path answers with a scripted sequence of
// responses (the last one repeats), one connection per request. Replies can
// be hostile: paced a few bytes at a time, endless, or stalled. With a test
// certificate it speaks https.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_certificate.h"

namespace client_testing {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra header lines, e.g. "Retry-After: 1"
  // Send only this many bytes of the body (Content-Length still announces all
  // of it), then close: a truncated body.
  size_t send_only = SIZE_MAX;
  // Send the headers and the first `send_only` bytes (or none), then stall
  // without closing until the server stops.
  bool stall = false;
  // Send the body `chunk` bytes at a time, `pause_ms` apart (0: at once).
  size_t chunk = 0;
  int pause_ms = 0;
  // Send the body over and over until the client goes; no Content-Length.
  bool endless = false;
  // Send the body this many times in a row (Content-Length says all of
  // it): a large body that the server does not hold.
  size_t repeat = 1;
};

class FaultServer {
 public:
  explicit FaultServer(const http_testing::TestCertificate* tls = nullptr);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // "http://127.0.0.1:PORT/" (https with a certificate)
  std::string url() const;
  // The replies of `path` ("/manifest.json"), in order; the last repeats.
  void script(const std::string& path, std::vector<Reply> replies);
  // Requests seen for `path` so far.
  int hits(const std::string& path);
  // Body bytes sent so far, on every path.
  uint64_t body_bytes_sent() const { return sent_; }

 private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0};
  std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace client_testing
