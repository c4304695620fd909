#pragma once
// Sources of bytes read at absolute offsets: what the archive reader and the
// DAT database read through.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/io.h"

namespace dat {

// Implementations never move a shared cursor, so one source may serve
// concurrent reads when its positional read is safe (files are).
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Length of the source in bytes.
  virtual std::expected<uint64_t, common::IoError> size() const = 0;

  // Fills the whole buffer from `offset`. An interrupted read is retried; a
  // read that returns no bytes before the buffer is full fails with the
  // unexpected-end error ("failed to fill whole buffer"); a zero-length buffer
  // succeeds at once.
  virtual std::expected<void, common::IoError> read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const = 0;
};

// A read-only file read with pread. Owns the descriptor.
class FileSource final : public ByteSource {
 public:
  // A directory opens like a file; its first read then fails with EISDIR.
  static std::expected<std::unique_ptr<FileSource>, common::IoError> open(const std::string& path);

  std::expected<uint64_t, common::IoError> size() const override;
  std::expected<void, common::IoError> read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const override;

 private:
  explicit FileSource(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

// An in-memory source (tests and fuzzing); owns its bytes.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::expected<uint64_t, common::IoError> size() const override { return bytes_.size(); }
  std::expected<void, common::IoError> read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const override;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace dat
