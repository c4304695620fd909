/*
 * Two byte sources answer positional reads that must fill the whole buffer: FileSource reads a
 * file opened read-only, and MemorySource reads bytes it holds. Each reports a read that cannot
 * fill the buffer as unexpected end of file.
 */
#include "dat/source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/try.h"

namespace dat {

std::expected<std::unique_ptr<FileSource>, common::IoError> FileSource::open(const std::string& path) {
  auto fd = common::open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<FileSource>(new FileSource(std::move(*fd)));
}

std::expected<uint64_t, common::IoError> FileSource::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(common::IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

std::expected<void, common::IoError> FileSource::read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const {
  const size_t n = TRY(common::read_at(fd_.get(), buffer, offset));
  // A short count from read_at, as at end of file, becomes unexpected_eof, so callers never
  // receive partial data.
  if (n != buffer.size()) return std::unexpected(common::IoError::unexpected_eof());
  return {};
}

std::expected<void, common::IoError> MemorySource::read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const {
  // An empty read succeeds at any offset, even one past the end.
  if (buffer.empty()) return {};
  // The offset is tested first so that size minus offset cannot wrap below zero.
  if (offset > bytes_.size() || bytes_.size() - offset < buffer.size()) {
    return std::unexpected(common::IoError::unexpected_eof());
  }
  std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

}  // namespace dat
