#pragma once
// The DAT record decompressor.
#include <cstdint>
#include <span>
#include <vector>

namespace dat {

// Decodes a compressed DAT record: a u32 decompressed length U, then a token
// stream of flag bytes (consumed from the most significant bit), literals and
// two-byte back-references (12-bit distance, length 2..17). Never fails: a
// malformed stream yields what was decoded up to the fault. The output holds
// at most U bytes and is allocated once.
std::vector<uint8_t> decompress_lrs(std::span<const uint8_t> input);
// The most bytes decompress_lrs(input) allocates for its output.
uint64_t lrs_output_bound(std::span<const uint8_t> input);

}  // namespace dat
