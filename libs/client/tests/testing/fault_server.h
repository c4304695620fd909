#pragma once
// A small HTTP/1.1 server in the test process for the faults a static server
// cannot produce on demand: each path answers with a scripted sequence of
// responses (the last one repeats), one connection per request.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
};

class FaultServer {
 public:
  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string url() const;
  // The replies of `path` ("/manifest.json"), in order; the last repeats.
  void script(const std::string& path, std::vector<Reply> replies);
  // Requests seen for `path` so far.
  int hits(const std::string& path);

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace client_testing
