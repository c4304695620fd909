#pragma once
// Whole-file reads and writes for tests. A file that cannot be read fails the
// calling test, one that cannot be written fails it fatally (wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop there), with the path and the reason.
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"

namespace common_testing {

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string text_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The whole file; empty, after failing the test, when it cannot be read.
inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << path << ": " << bytes.error().to_string();
    return {};
  }
  return std::move(*bytes);
}

inline std::string read_text(const std::filesystem::path& path) { return text_of(read_bytes(path)); }

// Creates or replaces the file with `bytes`.
inline void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  auto fd = common::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!fd) {
    FAIL() << "cannot write " << path << ": " << fd.error().to_string();
  }
  if (auto written = common::write_all(fd->get(), bytes); !written) {
    FAIL() << "cannot write " << path << ": " << written.error().to_string();
  }
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  write_bytes(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace common_testing
