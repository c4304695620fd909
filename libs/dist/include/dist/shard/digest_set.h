#pragma once
// The set of digests (or digest prefixes) whose shard file a run has written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace dist {

// The first eight bytes of a digest are already uniformly spread.
struct DigestHash {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& d) const noexcept {
    static_assert(N >= sizeof(uint64_t));
    uint64_t v;
    std::memcpy(&v, d.data(), sizeof v);
    return static_cast<size_t>(v);
  }
};

template <size_t N>
using DigestSet = std::unordered_set<std::array<uint8_t, N>, DigestHash>;

}  // namespace dist
