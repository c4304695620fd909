#pragma once
// Reading a distribution directory that may be hostile (a CDN copy, a
// tampered folder): every path is resolved beneath the directory's open
// descriptor, so no symbolic link leads out of it; the last component of a
// file path is never a link; only regular files are read, opened without
// blocking so a FIFO cannot stall the reader; and no read goes further than
// the caller's limit.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"

namespace dist::dist_files {

// The most a reader holds of one distribution file in memory (a manifest, a
// catalog, a boot pack, a release record); shards are hashed piece by piece.
inline constexpr uint64_t kMaxInMemory = uint64_t{1} << 30;

// Why a path could not be used, as the text of a problem line
// ("missing", "is a directory, not a regular file", ...).
struct Refusal {
  std::string what;
  bool missing = false;
};

// What a file of this mode is, for messages: "a directory", "a FIFO", ...
const char* kind_of(mode_t mode);

// A regular file opened for reading, with its status at open.
struct File {
  common::UniqueFd fd;
  struct stat st {};
  uint64_t size() const { return static_cast<uint64_t>(st.st_size); }
};

class Root {
 public:
  // Opens the directory itself (its own path may contain links); the errno
  // of the failure.
  static std::expected<Root, int> open(const std::filesystem::path& dir);

  // A regular file at `rel`, resolved beneath the root, its last component
  // not followed if it is a link.
  std::expected<File, Refusal> open_file(std::string_view rel) const;
  // The status of what `rel` names after following links, all of them
  // beneath the root (a link loop or a way out is refused).
  std::expected<struct stat, Refusal> stat_following(std::string_view rel) const;
  // The status of `rel` itself (a link is not followed) and, for a link, its
  // target text.
  std::expected<struct stat, Refusal> stat_link(std::string_view rel, std::string* target) const;

 private:
  explicit Root(common::UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<common::UniqueFd, int> open_beneath(std::string_view rel, int flags, bool follow_last) const;
  Refusal refusal(std::string_view rel, int err) const;
  common::UniqueFd fd_;
};

// The whole regular file at `rel` beneath `root` (or beneath the directory
// `dir`), refused unread when it is longer than `limit` bytes. The one
// whole-file reader of a distribution folder: every local read of one goes
// through it (or through Root::open_file), so no read follows a link out,
// blocks on a FIFO or takes more memory than its limit.
std::expected<std::vector<uint8_t>, Refusal> read_whole(const Root& root, std::string_view rel,
                                                        uint64_t limit = kMaxInMemory);
std::expected<std::vector<uint8_t>, Refusal> read_whole(const std::filesystem::path& dir, std::string_view rel,
                                                        uint64_t limit = kMaxInMemory);

// Reads at most `limit` bytes of the file from its start.
std::expected<std::vector<uint8_t>, Refusal> read_prefix(const File& file, uint64_t limit);
// SHA-256 of the file's first `length` bytes (fewer if it is shorter),
// read in small pieces; the count actually hashed goes to `hashed`.
std::expected<std::array<uint8_t, 32>, Refusal> sha256_prefix(const File& file, uint64_t length, uint64_t& hashed);

}  // namespace dist::dist_files
