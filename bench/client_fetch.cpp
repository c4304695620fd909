// Fetches a list of records through the client library, for bench/client.
//
//   bench-client-fetch URL KEYS_FILE [--jobs N] [--print-urls]
//
// KEYS_FILE holds one shard key per line. Prints the seconds taken by opening
// the distribution and get_many over all keys (every body verified), or with
// --print-urls the shard URL of each key (catalog layout), one per line, for
// the curl floor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "client/distribution.h"
#include "manifest/manifest.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench-client-fetch URL KEYS_FILE [--jobs N] [--print-urls]\n");
    return 2;
  }
  client::Options options;
  bool print_urls = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc) {
      options.jobs = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--print-urls") {
      print_urls = true;
    }
  }
  std::vector<std::string> keys;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) keys.push_back(line);
  }

  const auto start = std::chrono::steady_clock::now();
  auto dist = client::Distribution::open(argv[1], options);
  if (!dist) {
    std::fprintf(stderr, "%s\n", dist.error().to_string().c_str());
    return 1;
  }
  if (print_urls) {
    for (const std::string& key : keys) {
      auto parsed = manifest::parse_shard_key(key);
      auto catalog = parsed ? dist->catalog(parsed->ns) : std::unexpected(client::ClientError(
                                                              client::ClientError::Kind::NotInDistribution, key));
      if (!catalog) {
        std::fprintf(stderr, "%s\n", catalog.error().to_string().c_str());
        return 1;
      }
      for (const auto& e : (*catalog)->entries()) {
        if (e.file_id == parsed->file_id) std::printf("%s\n", dist->url_of(*dist->shard_path(e.sha256_prefix)).c_str());
      }
    }
    return 0;
  }
  const auto results = dist->get_many(keys);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& r : results) {
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      return 1;
    }
  }
  std::printf("%.6f\n", seconds);
  return 0;
}
