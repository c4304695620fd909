/*
 * Connects the gateway tests to the running S3 fixture. The fixture's s3.env is read once into a
 * map, fixture_getenv serves that map in place of the process environment, s3_config feeds it to
 * S3Config::from_environment, and s3_client builds a client from the result. new_bucket gives each
 * caller a bucket with a unique name, and anonymous_get makes an unsigned GET. If the fixture is
 * absent or the config or client cannot be built, the helper records a test failure and aborts the
 * process.
 */
#include "s3_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "http/transfers.h"

namespace objstore_testing {

const std::map<std::string, std::string>& s3_env() {
  // Built once, on the first call. A line without '=' is skipped. The value is everything after
  // the first '=', so a value may itself contain '='. If a key repeats, its last line wins. A
  // missing file gives an empty map.
  static const std::map<std::string, std::string> vars = [] {
    std::map<std::string, std::string> v;
    std::ifstream in(std::string(OBJSTORE_S3_DIR) + "/s3.env");
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
  }();
  // The cached map is checked on every call, so each caller fails in the same way while the
  // fixture is down.
  if (!vars.contains("AWS_ENDPOINT_URL")) {
    ADD_FAILURE() << "the S3 fixture is not running (" << OBJSTORE_S3_DIR
                  << "/s3.env missing): run the tests through ctest, which starts it";
    std::abort();
  }
  return vars;
}

objstore::S3Config::Getenv fixture_getenv() {
  return [](const char* name) -> std::optional<std::string> {
    const auto& vars = s3_env();
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

objstore::S3Config s3_config() {
  auto config = objstore::S3Config::from_environment({}, fixture_getenv());
  if (!config) {
    ADD_FAILURE() << config.error().to_string();
    std::abort();
  }
  // Small retry, backoff and timeout values keep a failing test from stalling the suite.
  config->retries = 2;
  config->backoff_seconds = 0.05;
  config->timeout_seconds = 20;
  return *config;
}

objstore::S3Client s3_client(const objstore::S3Config& config) {
  auto client = objstore::S3Client::create(config);
  if (!client) {
    ADD_FAILURE() << client.error().to_string();
    std::abort();
  }
  return std::move(*client);
}

std::string new_bucket(objstore::S3Client& client, std::string_view label) {
  static std::atomic<int> counter{0};
  std::string name = "t-";
  // Only ASCII capitals are lowercased and other characters pass through unchanged. For example,
  // label "ListV2" in process 812 on the first call gives "t-listv2-812-0".
  for (const char c : label) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  // The process id separates concurrent test processes, and the atomic counter separates calls
  // within one process.
  name += "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto created = client.create_bucket(name);
  EXPECT_TRUE(created) << created.error().to_string();
  return name;
}

Anonymous anonymous_get(const std::string& url) {
  http::Transfers transfers(http::Settings{1, 20, 0, 0.05, 1, "anonymous-test"});
  http::Request request;
  request.url = url;
  request.error_body_limit = 1 << 16;
  // With no answer, only `error` is filled. Any HTTP answer, including an error status, fills
  // status and body instead; error bodies are kept up to 1 << 16 = 65536 bytes.
  auto result = transfers.perform(request);
  Anonymous out;
  if (!result) {
    out.error = result.error().to_string();
    return out;
  }
  out.status = result->status;
  out.body.assign(result->body.begin(), result->body.end());
  return out;
}

}  // namespace objstore_testing
