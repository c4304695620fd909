/*
 * Implements the two positional-read sources. One is a read-only file descriptor, sized with fstat
 * and read through common::read_at. The other is an owned byte vector copied with memcpy. Neither
 * keeps a read position, so each call stands alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file.h"
#include "common/try.h"
#include "dat/utils.h"

namespace dat {

std::expected<std::unique_ptr<PositionalFile>, common::IoError> PositionalFile::open(const std::string& path) {
  // release() moves the descriptor out of the UniqueFd, so from here on only the PositionalFile
  // destructor closes it.
  auto fd = common::open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // A directory opens read-only like a file; its first read then fails with
  // EISDIR, which the reader reports as the read failure it is.
  return std::unique_ptr<PositionalFile>(new PositionalFile(fd->release()));
}

PositionalFile::~PositionalFile() { ::close(fd_); }

std::expected<uint64_t, common::IoError> PositionalFile::len_compat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(common::IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

std::expected<void, common::IoError> PositionalFile::read_exact_at_compat(std::span<uint8_t> buffer,
                                                                          uint64_t offset) const {
  // A short count from read_at becomes the unexpected-end error, so a caller never sees a partly
  // filled buffer as success.
  const size_t n = TRY(common::read_at(fd_, buffer, offset));
  if (n != buffer.size()) return std::unexpected(common::IoError::unexpected_eof());
  return {};
}

std::expected<void, common::IoError> MemorySource::read_exact_at_compat(std::span<uint8_t> buffer,
                                                                        uint64_t offset) const {
  // An empty buffer succeeds before any bounds check, even at an offset past the end.
  if (buffer.empty()) return {};
  // Testing offset > size first keeps the subtraction from wrapping. For example, 10 bytes, offset
  // 8 and a buffer of 4 give 2 < 4, which fails.
  if (offset > bytes_.size() || bytes_.size() - offset < buffer.size()) {
    return std::unexpected(common::IoError::unexpected_eof());
  }
  std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

}  // namespace dat
