/*
 * Small helpers for release files: quoting paths in messages, wrapping errors, viewing text as
 * bytes, and reading a whole regular file with its errors kept as errno values.
 */
#include "release_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/io.h"
#include "manifest/layout_paths.h"

namespace tools::release_files {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

std::string qpath(const std::string& path) { return common::debug_quoted(path); }

ToolError release_error(const std::string& path, const release::ReleaseError& error) {
  return ToolError::validation(fmt::format("{}: {}", path, error.message()));
}

// A view over the string's own storage, valid only while text is.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads the whole file in 64 KiB chunks and retries reads interrupted by a signal. A directory
// gives EISDIR. Another non-regular file gives errno from the failed check, or EINVAL when that
// value is zero.
std::expected<std::string, int> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(err == 0 ? EINVAL : err);
  }
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, ToolError> read_required(const fs::path& dir, const std::string& rel) {
  auto text = read_text(dir / rel);
  if (!text) {
    return std::unexpected(ToolError::validation(
        fmt::format("{}: {}", rel, text.error() == ENOENT ? std::string("missing") : common::os_error_text(text.error()))));
  }
  return std::move(*text);
}

std::string signature_name() { return std::string(paths::kReleaseFile) + std::string(paths::kSignatureSuffix); }

}  // namespace tools::release_files
