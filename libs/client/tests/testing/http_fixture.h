#pragma once
// What the client tests share: the nginx of the `client_nginx` fixture,
// distributions published under its root, and the sample data they hold.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common_testing/files.h"

namespace client_testing {

namespace fs = std::filesystem;

// The running fixture server. Fails the calling test (fatally) when the
// fixture has not been started.
struct Nginx {
  fs::path www;         // its document root
  std::string url;      // "http://127.0.0.1:PORT/"
  fs::path access_log;  // one line per request
};
const Nginx& nginx();

// A folder under the server's root with a name no other test (or process)
// uses; removed with its contents at destruction.
class Published {
 public:
  explicit Published(const std::string& name);
  ~Published();
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  const fs::path& dir() const { return dir_; }
  // The folder's URL, ending in '/'.
  const std::string& url() const { return url_; }
  // The folder's path below the root, as it appears in request lines.
  const std::string& request_prefix() const { return prefix_; }

 private:
  fs::path dir_;
  std::string url_;
  std::string prefix_;
};

// Requests in the access log whose request line contains `fragment`, once
// every request made before the call has been logged.
size_t count_requests(const std::string& fragment);

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs an executable with stdin from /dev/null and collects its output.
ToolRun run_tool(const std::string& exe, const std::vector<std::string>& args);
std::string describe(const ToolRun& run);

// The sample set (dat-synth, scale 1, seed 1) packed into one archive, made
// once per process in a private temporary folder.
const fs::path& sample_archive();

// Writes a distribution of `layout` ("flat" or "catalog") from `archive` to `out`.
void shard_distribution(const fs::path& archive, const fs::path& out, const std::string& layout);

using common_testing::read_bytes;
using common_testing::read_text;
using common_testing::write_bytes;
using common_testing::write_text;

}  // namespace client_testing
