/*
 * Gives the client tests a shared nginx fixture, read from a port file in CLIENT_NGINX_DIR, plus
 * per-test folders under its document root, a request counter over its access log, and a runner
 * for helper executables. nginx() and private_temp() are each built once per process by a
 * function-local static, and the other helpers reach the server or the scratch folder through
 * them. count_requests first sends a barrier request of its own and waits for it to reach the log,
 * so the count includes every request made earlier. run_tool sends a child's output to files in
 * the private folder, reads them back and removes them.
 */
#include "http_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "common/file.h"
#include "common_testing/process.h"
#include "common_testing/temp_dir.h"

namespace client_testing {

namespace {

// The file's text; empty when it cannot be read.
std::string slurp(const fs::path& path) {
  auto bytes = common::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A temporary folder for this process, removed at exit.
const fs::path& private_temp() {
  static const common_testing::TempDir temp;
  return temp.path();
}

}  // namespace

const Nginx& nginx() {
  static const Nginx server = [] {
    const fs::path dir = CLIENT_NGINX_DIR;
    Nginx n;
    const std::string port = slurp(dir / "port");
    if (port.empty()) return n;
    n.www = dir / "www";
    n.url = "http://127.0.0.1:" + port.substr(0, port.find_first_of("\r\n")) + "/";
    n.access_log = dir / "logs" / "access.log";
    return n;
  }();
  if (server.url.empty()) {
    ADD_FAILURE() << "the nginx fixture is not running (" << CLIENT_NGINX_DIR
                  << "/port missing): run the tests through ctest";
    // ADD_FAILURE alone would let the test go on with an empty URL and document root, so the
    // process stops here.
    std::abort();
  }
  return server;
}

Published::Published(const std::string& name) {
  static std::atomic<int> counter{0};
  // The process id and a per-process counter keep names apart across processes and objects: two
  // Published("a") in process 42 give "a-42-0" and "a-42-1".
  const std::string unique = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  dir_ = nginx().www / unique;
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  url_ = nginx().url + unique + "/";
  prefix_ = "/" + unique + "/";
}

Published::~Published() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(dir_, ec);
}

namespace {

size_t count_lines(const std::string& fragment) {
  std::ifstream in(nginx().access_log);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

// nginx writes a request's log line after the last byte of its response has
// gone out, so a client can hold the body before the line exists. The server
// runs one worker that handles events one at a time: once a request made
// after the client's has been logged, every earlier request has been too.
void wait_for_log_barrier() {
  static std::atomic<int> counter{0};
  const std::string path = "/log-barrier-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string& url = nginx().url;
  const size_t colon = url.rfind(':');
  // atoi reads the digits after the URL's last colon and stops at the trailing '/'.
  const int port = std::atoi(url.c_str() + colon + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char sink[4096];
    // Drains the response until the server closes the HTTP/1.0 connection.
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  }
  ::close(fd);
  // Polls up to 500 times at 10 ms, about five seconds. The trailing space matches the whole path,
  // so barrier "-42-1 " is not found in a line for "-42-10 ".
  for (int i = 0; i < 500 && count_lines(path + " ") == 0; ++i) ::usleep(10'000);
  // An ASSERT here returns only from this function, so count_requests still counts after a failed
  // barrier.
  ASSERT_EQ(count_lines(path + " "), 1u) << "the barrier request never reached the access log";
}

}  // namespace

size_t count_requests(const std::string& fragment) {
  wait_for_log_barrier();
  return count_lines(fragment);
}

ToolRun run_tool(const std::string& exe, const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  // The counter gives each run its own output files, even when runs overlap in one process.
  const fs::path base = private_temp() / ("run-" + std::to_string(counter++));
  const std::string out_path = base.string() + ".out";
  const std::string err_path = base.string() + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ToolRun run;
  // When spawn yields no pid, status keeps ToolRun's default of -1.
  if (const auto pid = common_testing::spawn(exe, args, actions)) run.status = common_testing::wait_exit_status(*pid);
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return run;
}

std::string describe(const ToolRun& run) {
  // Each stream is cut to 4000 characters to keep failure messages short.
  return "status " + std::to_string(run.status) + "\n--- stdout\n" + run.out.substr(0, 4000) + "\n--- stderr\n" +
         run.err.substr(0, 4000);
}

const fs::path& sample_archive() {
  static const fs::path archive = [] {
    const fs::path dats = private_temp() / "synth";
    const fs::path out = private_temp() / "sample.qra";
    const ToolRun synth = run_tool(DAT_SYNTH_EXE, {"--out-dir", dats.string(), "--scale", "1", "--seed", "1"});
    // EXPECT is used because ASSERT's bare return cannot compile in a lambda returning a path. The
    // path is returned even after a failed step, and the static is never rebuilt.
    EXPECT_EQ(synth.status, 0) << describe(synth);
    const ToolRun pack = run_tool(DAT_SHARD_EXE, {"pack", "--out", out.string(), "--quiet", "--eor-portal",
                                                  (dats / "portal.dat").string(), "--eor-cell",
                                                  (dats / "cell.dat").string(), "--eor-local",
                                                  (dats / "local.dat").string()});
    EXPECT_EQ(pack.status, 0) << describe(pack);
    return out;
  }();
  return archive;
}

void shard_distribution(const fs::path& archive, const fs::path& out, const std::string& layout) {
  const ToolRun r = run_tool(DAT_SHARD_EXE, {"shard", "--input", archive.string(), "--out-dir", out.string(),
                                             "--layout", layout, "--quiet"});
  ASSERT_EQ(r.status, 0) << describe(r);
}

}  // namespace client_testing
