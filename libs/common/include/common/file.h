#pragma once
// Files through plain descriptors: an owned descriptor, opening with the
// retry an interrupted call needs, and whole-buffer reads and writes. Every
// failure is an IoError value carrying the error number.
#include <sys/types.h>

#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io.h"

namespace common {

// One open descriptor, closed when dropped. Move-only; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (errors ignored) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the close's failure. EINTR counts as closed: the
  // descriptor is gone either way on Linux, and retrying could close another.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// open(2) and openat(2) with O_CLOEXEC added, retried while interrupted.
std::expected<UniqueFd, IoError> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
std::expected<UniqueFd, IoError> open_file_at(int dir_fd, const char* name, int flags, mode_t mode = 0);

// The directory `name` of `dir_fd`, opened read-only and never through a
// symbolic link (a link there fails with ELOOP, anything else that is not a
// directory with ENOTDIR). With `create`, a missing one is made first with
// `mode` (before the umask). `name` is one path component.
std::expected<UniqueFd, IoError> open_dir_at(int dir_fd, const char* name, bool create, mode_t mode = 0777);

// Writes every byte of `bytes`, resuming after short and interrupted writes;
// a write that takes nothing fails with EIO.
std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> bytes);

// Reads from the current position to the end of the file, or no more than
// `limit` bytes when the file holds more.
std::expected<std::vector<uint8_t>, IoError> read_all(int fd, size_t limit = SIZE_MAX);

// Reads up to `buffer.size()` bytes at `offset`; fewer only at the end of the
// file. Returns how many were read.
std::expected<size_t, IoError> read_at(int fd, std::span<uint8_t> buffer, uint64_t offset);

// The whole file at `path` (its first `limit` bytes at most); a directory
// fails with EISDIR.
std::expected<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// Why write_new_file failed: the file could not be created (`created` false;
// EEXIST when anything, a link included, is already at the path), or it was
// created but its bytes could not be put on disk.
struct NewFileError {
  IoError error;
  bool created = false;
};

// Creates `path` with `mode` (before the umask), never replacing nor
// following anything already there, writes `bytes`, flushes them to disk
// (fsync) and closes the file. A file created but not completed is removed.
std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                                 mode_t mode);

// The one temporary-name scheme: a file or folder being written beside its
// final place `name` is ".<name>.tmp-<pid>", or ".<name>.tmp-<pid>-<serial>"
// where one process writes the same name from several threads at once. A
// reader skips such names; a cleaner may remove them once their writer is gone.
std::string temp_name(std::string_view name);
std::string temp_name(std::string_view name, uint64_t serial);
// True for a name of that shape.
bool is_temp_name(std::string_view name);

}  // namespace common
