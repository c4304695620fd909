#pragma once
// The SHA-256 of every body of a bundle, computed on several threads: the
// first step of both layouts' shard stage.
#include <array>
#include <cstdint>
#include <vector>

#include "dist/shard/bundle.h"

namespace dist {

// One record of the bundle with its body's digest; points into the bundle.
struct HashedRecord {
  const RecordKey* key = nullptr;
  const std::vector<uint8_t>* body = nullptr;
  std::array<uint8_t, 32> digest{};
};

// Every record in bundle order, hashed by `jobs` threads.
std::vector<HashedRecord> hash_bundle(const RecordMap& records, unsigned jobs);

}  // namespace dist
