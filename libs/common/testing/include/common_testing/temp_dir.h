#pragma once
// The temporary directory of every test (and of the fuzz targets' scratch
// files). Free of the test framework, so that the fuzz targets can use it.
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io.h"

namespace common_testing {

// A uniquely named directory, removed with everything below it (read-only
// folders included) when its owner goes out of scope, also when the test
// fails. Move-only; a moved-from object owns nothing.
class TempDir {
 public:
  // "<parent>/<prefix>-XXXXXX"; `parent` empty means the system's temporary
  // directory. The error says why the directory could not be made.
  static std::expected<TempDir, common::IoError> create(std::string_view prefix = "toolkit-test",
                                                        const std::filesystem::path& parent = {});
  // The same with the defaults. A test cannot run without its directory, so
  // when none can be made this prints why and ends the process.
  TempDir();

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace common_testing
