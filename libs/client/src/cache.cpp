#include "cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

#include "common/file.h"
#include "manifest/manifest.h"

namespace client::detail {

namespace {

// The prefix folder of an entry, opened from the cache folder without
// following a link at the prefix: the cache folder's own path is the
// user's, everything below it is the cache's, and a link planted there is
// never read or written through.
std::optional<common::UniqueFd> prefix_dir(const std::filesystem::path& dir, std::string_view hex, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  auto root = common::open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!root) return std::nullopt;
  auto prefix = common::open_dir_at(root->get(), std::string(hex.substr(0, 2)).c_str(), create);
  if (!prefix) return std::nullopt;
  return std::move(*prefix);
}

}  // namespace

std::optional<std::vector<uint8_t>> cache_load(const std::filesystem::path& dir, std::string_view digest_hex,
                                               uint64_t size) {
  if (digest_hex.size() < 2) return std::nullopt;
  auto prefix = prefix_dir(dir, digest_hex, false);
  if (!prefix) return std::nullopt;
  auto fd = common::open_file_at(prefix->get(), std::string(digest_hex).c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  auto have = common::read_at(fd->get(), bytes, 0);
  if (!have || *have != bytes.size()) return std::nullopt;
  if (!manifest::sha256_hex(bytes).starts_with(digest_hex)) return std::nullopt;
  return bytes;
}

void cache_store(const std::filesystem::path& dir, std::string_view digest_hex, std::span<const uint8_t> bytes) {
  if (digest_hex.size() < 2) return;
  static std::atomic<uint64_t> counter{0};
  auto prefix = prefix_dir(dir, digest_hex, true);
  if (!prefix) return;
  const std::string name(digest_hex);
  const std::string temp = common::temp_name(digest_hex, counter++);
  auto fd = common::open_file_at(prefix->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return;
  const bool complete = common::write_all(fd->get(), bytes).has_value();
  const bool written = fd->close().has_value() && complete;
  // renameat replaces whatever is at the name (a link included) and follows nothing.
  if (!written || ::renameat(prefix->get(), temp.c_str(), prefix->get(), name.c_str()) != 0) {
    ::unlinkat(prefix->get(), temp.c_str(), 0);
  }
}

}  // namespace client::detail
