#pragma once
// The optional local cache of shard bodies, content-addressed by digest:
// DIR/<first two hex digits>/<hex digits>, where the hex digits are the full
// SHA-256 (flat layout) or its 16-byte prefix (catalog layout). Entries are
// verified on every read and written under a unique temporary name renamed
// into place, so processes sharing the folder never see a partial file.
// Below DIR nothing is read or written through a symbolic link: prefix
// folders and entries are opened from descriptors with no-follow opens (a
// planted link makes the entry a miss, and a store is dropped).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace client::detail {

// The cached body with `size` bytes whose SHA-256 hex starts with `digest_hex`,
// or nothing (absent, unreadable, or failing the check).
std::optional<std::vector<uint8_t>> cache_load(const std::filesystem::path& dir, std::string_view digest_hex,
                                               uint64_t size);

// Stores a verified body; failures are ignored (the cache is an optimisation).
void cache_store(const std::filesystem::path& dir, std::string_view digest_hex, std::span<const uint8_t> bytes);

}  // namespace client::detail
