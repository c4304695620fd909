/*
 * Hashes each bundle body with SHA-256 on `jobs` threads; results keep map order and point into
 * the map, which must outlive them.
 */
#include "shard/bundle_hash.h"

#include <expected>

#include "common/parallel.h"
#include "manifest/manifest.h"

namespace dist {

std::vector<HashedRecord> hash_bundle(const RecordMap& records, unsigned jobs) {
  std::vector<HashedRecord> out;
  out.reserve(records.size());
  for (const auto& [key, body] : records) out.push_back(HashedRecord{&key, &body, {}});
  // Each task writes only its own record's digest.
  (void)common::for_each_index<int>(jobs, out.size(), [&out](size_t i) -> std::expected<void, int> {
    out[i].digest = manifest::sha256_digest(*out[i].body);
    // A task never fails, so the discarded result of for_each_index carries no error.
    return {};
  });
  return out;
}

}  // namespace dist
