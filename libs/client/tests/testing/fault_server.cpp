/*
 * Serves scripted HTTP replies on a loopback port. The constructor binds an ephemeral port and
 * starts an accept thread; that thread polls the listening socket and hands each accepted
 * connection to its own worker, which reads one request, chooses the path's reply, writes it and
 * closes. The script and hit maps are shared under one mutex, and `stopping_` is what ends the
 * accept loop, the request read, the send loop and stalls. The destructor sets it and then joins
 * every thread.
 */
#include "fault_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace client_testing {

namespace {

// One connection, plain or TLS.
struct Connection {
  // The accepted socket; `ssl` is null for plain HTTP.
  int fd;
  SSL* ssl;

  // A return of 0 or less is taken as the end of input by serve.
  ssize_t receive(char* buffer, size_t size) const {
    return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
  }
  // TLS can hold decrypted bytes that poll does not report on the socket, so serve reads without
  // polling while any are pending.
  bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  // Loops over partial writes; MSG_NOSIGNAL makes a peer that has gone away an error return rather
  // than SIGPIPE.
  bool send_all(const char* data, size_t length) const {
    while (length > 0) {
      const ssize_t n = ssl != nullptr ? SSL_write(ssl, data, static_cast<int>(length))
                                       : ::send(fd, data, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any status not listed still gets a reason phrase, so the status line stays well formed.
    default: return "Status";
  }
}

}  // namespace

FaultServer::FaultServer(const http_testing::TestCertificate* tls) {
  if (tls != nullptr) tls_ = tls->server_context();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back below by getsockname.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t length = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  // Set before the shutdown so the accept loop, within its 100 ms poll, sees it and exits.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // Safe to iterate without the lock once the acceptor is joined, as nothing else adds workers.
  for (auto& worker : workers_) worker.join();
  SSL_CTX_free(tls_);
}

std::string FaultServer::url() const {
  return fmt::format("{}://127.0.0.1:{}/", tls_ != nullptr ? "https" : "http", port_);
}

void FaultServer::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(replies);
}

int FaultServer::hits(const std::string& path) {
  std::lock_guard lock(mutex_);
  return hits_[path];
}

void FaultServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultServer::serve(int fd) {
  Connection c{fd, nullptr};
  if (tls_ != nullptr) {
    c.ssl = SSL_new(tls_);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) <= 0) {
      SSL_free(c.ssl);
      ::close(fd);
      return;
    }
  }
  std::string request;
  char buffer[4096];
  // Reads until the blank line ending the headers; a request body, if any, is ignored.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (!c.pending() && ::poll(&p, 1, 100) <= 0) {
      if (stopping_) break;
      continue;
    }
    const ssize_t n = c.receive(buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  const size_t first_space = request.find(' ');
  const size_t second_space = request.find(' ', first_space + 1);
  // The fallback for unscripted paths or an unparsable request line: an empty 404.
  Reply reply{404, "", {}, SIZE_MAX, false, 0, 0, false, 1};
  if (first_space != std::string::npos && second_space != std::string::npos) {
    // The request target between the first two spaces, e.g. "/manifest.json".
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    std::lock_guard lock(mutex_);
    const int seen = hits_[path]++;
    if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
      // `seen` is this path's count before this request, so the n-th request takes reply n-1 and
      // every request after the script's end takes its last reply: {503, 503, ok} serves ok from
      // the third request on.
      reply = it->second[std::min(static_cast<size_t>(seen), it->second.size() - 1)];
    }
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reason(reply.status));
  // Announces the whole body times `repeat` even when send_only cuts it short.
  if (!reply.endless) head += fmt::format("Content-Length: {}\r\n", reply.body.size() * reply.repeat);
  for (const auto& line : reply.headers) head += line + "\r\n";
  head += "\r\n";
  // send_only of SIZE_MAX sends the whole body; 100 of a 300-byte body sends just the first 100.
  const size_t body_bytes = std::min(reply.send_only, reply.body.size());
  bool open = c.send_all(head.data(), head.size());
  size_t rounds = 0;
  do {
    for (size_t at = 0; open && !stopping_ && at < body_bytes;) {
      // chunk 0 sends the rest at once; chunk 1 with pause_ms 200 sends five bytes a second.
      const size_t n = reply.chunk == 0 ? body_bytes - at : std::min(reply.chunk, body_bytes - at);
      open = c.send_all(reply.body.data() + at, n);
      if (open) sent_ += n;
      at += n;
      if (reply.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
    }
  } while ((reply.endless || ++rounds < reply.repeat) && open && !stopping_ && body_bytes > 0);
  if (reply.stall) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace client_testing
