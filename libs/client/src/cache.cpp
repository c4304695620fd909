#include "cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <system_error>

#include "common/file.h"
#include "manifest/manifest.h"

namespace client::detail {

namespace {

std::filesystem::path entry_path(const std::filesystem::path& dir, std::string_view hex) {
  return dir / std::string(hex.substr(0, 2)) / std::string(hex);
}

}  // namespace

std::optional<std::vector<uint8_t>> cache_load(const std::filesystem::path& dir, std::string_view digest_hex,
                                               uint64_t size) {
  if (digest_hex.size() < 2) return std::nullopt;
  auto fd = common::open_file(entry_path(dir, digest_hex), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  auto have = common::read_at(fd->get(), bytes, 0);
  if (!have || *have != bytes.size()) return std::nullopt;
  if (!manifest::sha256_hex(bytes).starts_with(digest_hex)) return std::nullopt;
  return bytes;
}

void cache_store(const std::filesystem::path& dir, std::string_view digest_hex, std::span<const uint8_t> bytes) {
  if (digest_hex.size() < 2) return;
  static std::atomic<uint64_t> counter{0};
  const std::filesystem::path final_path = entry_path(dir, digest_hex);
  std::error_code ec;
  std::filesystem::create_directories(final_path.parent_path(), ec);
  if (ec) return;
  const std::filesystem::path temp =
      final_path.parent_path() / common::temp_name(digest_hex, counter++);
  auto fd = common::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return;
  const bool complete = common::write_all(fd->get(), bytes).has_value();
  const bool written = fd->close().has_value() && complete;
  if (!written || ::rename(temp.c_str(), final_path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace client::detail
