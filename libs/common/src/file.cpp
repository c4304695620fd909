/*
 * Thin wrappers over POSIX file calls that retry on EINTR and report failures as IoError built
 * from errno. Every open goes through open_file_at, which adds O_CLOEXEC and returns an owning
 * UniqueFd. read_file opens the path, refuses folders and hands the descriptor to read_all.
 * write_new_file creates the file exclusively, then writes, fsyncs and closes it, and unlinks it
 * if any of those steps fails. The temp-name helpers make and recognise the hidden names of files
 * written beside their target.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace common {

namespace {

// The first buffer size when the size is not known in advance; the buffer doubles from there.
constexpr size_t kReadChunk = 64 * 1024;

std::unexpected<IoError> os_failure() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  // The old descriptor is closed before the new one is taken, and any error from that close is
  // dropped.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, IoError> UniqueFd::close() {
  const int fd = release();
  // release() comes first, so the object owns nothing whatever close reports; EINTR counts as
  // success.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_failure();
  return {};
}

std::expected<UniqueFd, IoError> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_file_at(AT_FDCWD, path.c_str(), flags, mode);
}

std::expected<UniqueFd, IoError> open_file_at(int dir_fd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is added to every open, so no descriptor outlives an exec in a child.
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure();
  return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> open_dir_at(int dir_fd, const char* name, bool create, mode_t mode) {
  // EEXIST is accepted so that an existing folder is opened; O_DIRECTORY then checks that it
  // really is one.
  if (create && ::mkdirat(dir_fd, name, mode) != 0 && errno != EEXIST) return os_failure();
  auto fd = open_file_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // With O_DIRECTORY a link fails with ENOTDIR on Linux; tell it apart.
  struct stat st {};
  if (!fd && fd.error().code() == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return std::unexpected(IoError::from_errno(ELOOP));
  }
  return fd;
}

std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    // A descriptor that takes nothing will never take the rest.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::expected<std::vector<uint8_t>, IoError> read_all(int fd, size_t limit) {
  // A regular file is read straight into a buffer of its size plus one byte,
  // so the read that finds the end needs no growth; anything else grows.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                     static_cast<uint64_t>(st.st_size) < limit;
  // Example: a 1000-byte file under a 1 MiB limit gets 1001 bytes, one read fills 1000 and the
  // next returns 0. A pipe starts at 64 KiB and doubles to 128 KiB, 256 KiB and on, never past the
  // limit.
  std::vector<uint8_t> out(std::min(sized ? static_cast<size_t>(st.st_size) + 1 : kReadChunk, limit));
  size_t done = 0;
  // Reading stops once limit bytes are in, and those bytes are returned with no sign of whether
  // more followed.
  while (done < limit) {
    if (done == out.size()) out.resize(std::min(out.size() * 2, limit));
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

std::expected<size_t, IoError> read_at(int fd, std::span<uint8_t> buffer, uint64_t offset) {
  size_t done = 0;
  while (done < buffer.size()) {
    // Stops with a short count before offset + done would pass the largest off_t.
    if (offset > static_cast<uint64_t>(INT64_MAX) - done) break;
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    // End of file: the count may fall short of the buffer, and that is the result, not an error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::expected<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path, size_t limit) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_failure();
  // A folder opens read-only without error, so it is refused here as EISDIR.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  return read_all(fd->get(), limit);
}

std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                                 mode_t mode) {
  // O_EXCL with O_NOFOLLOW fails if anything, a symbolic link included, is already at the name.
  // The false flag is given only here, before any file exists; the true one comes below, after the
  // file made here is unlinked.
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return std::unexpected(NewFileError{fd.error(), false});
  auto written = write_all(fd->get(), bytes);
  // fsync comes before close, so success is reported only once the data has been flushed.
  if (written && ::fsync(fd->get()) != 0) written = os_failure();
  if (written) written = fd->close();
  if (!written) {
    // Closes any descriptor still held before the file is removed.
    fd->reset();
    ::unlink(path.c_str());
    return std::unexpected(NewFileError{written.error(), true});
  }
  return {};
}

// Example: 'out.bin' in process 4242 gives '.out.bin.tmp-4242'.
std::string temp_name(std::string_view name) {
  return "." + std::string(name) + ".tmp-" + std::to_string(::getpid());
}

// With serial 7 the same name gives '.out.bin.tmp-4242-7'.
std::string temp_name(std::string_view name, uint64_t serial) {
  return temp_name(name) + "-" + std::to_string(serial);
}

// Accepts '.a.tmp-12-3'. Rejects 'a.tmp-5' (no leading dot), '.tmp-5' (marker at 0) and '.a.tmp-'
// (nothing after it). Any run of digits and dashes passes, so '.a.tmp--' does too.
bool is_temp_name(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  if (!name.starts_with('.') || at == std::string_view::npos || at == 0) return false;
  const std::string_view rest = name.substr(at + 5);
  return !rest.empty() && rest.find_first_not_of("0123456789-") == std::string_view::npos;
}

}  // namespace common
