#pragma once
// The distribution lock: an exclusive flock on <dir>/.dat-shard.lock, held
// while the object lives. Every operation that changes a distribution
// directory (a shard run, prune, mirror) takes it, so two of them never
// interleave their writes and deletes. Taking it does not wait: when another
// process holds it, acquire fails at once saying so.
#include <expected>
#include <filesystem>

#include "common/file.h"
#include "dist/error.h"

namespace dist {

class DistributionLock {
 public:
  static std::expected<DistributionLock, Error> acquire(const std::filesystem::path& dir);

 private:
  explicit DistributionLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

}  // namespace dist
