/*
 * Reads files from a distribution directory while keeping every lookup beneath it. A Root holds a
 * directory descriptor, and each lookup goes through open_beneath, which uses openat2 with
 * RESOLVE_BENEATH and falls back to a component-by-component walk when the kernel lacks that call.
 * Failures become Refusal values that carry a readable reason and a missing flag. open_file yields
 * a File whose size comes from fstat at open; read_prefix, read_whole and sha256_prefix then read
 * it by offset in 64 KiB pieces.
 */
#include "dist/fs/untrusted_dir.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/io.h"

namespace dist::dist_files {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

namespace {

std::string not_regular(mode_t mode) { return std::string("is ") + kind_of(mode) + ", not a regular file"; }

}  // namespace

std::expected<Root, int> Root::open(const std::filesystem::path& dir) {
  auto fd = common::open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error().code());
  return Root(std::move(*fd));
}

std::expected<common::UniqueFd, int> Root::open_beneath(std::string_view rel, int flags, bool follow_last) const {
  const std::string path(rel);
  struct open_how how {};
  // O_CLOEXEC is always added; O_NOFOLLOW refuses only a link in the final component, while
  // openat2 still resolves links in earlier components that stay beneath the root.
  how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW)));
  // With RESOLVE_BENEATH the kernel fails with EXDEV when resolution would leave the root, whether
  // through '..' or an absolute link.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return common::UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
    // ENOSYS means the kernel has no openat2; only then is the manual walk used.
    if (errno != ENOSYS) return std::unexpected(errno);
    break;
  }
  // Without openat2: walk the components, following no link at all.
  common::UniqueFd dir;
  int at = fd_.get();
  std::string_view rest = rel;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    // A '..' component is refused with the same EXDEV the kernel reports, so refusal() words both
    // paths alike.
    if (part == "..") return std::unexpected(EXDEV);
    const bool last = slash == std::string_view::npos;
    // Intermediate components are opened O_PATH|O_DIRECTORY, and every component gets O_NOFOLLOW,
    // so a symlink is not followed anywhere. An empty part, as from a leading or doubled slash,
    // opens the current directory. For example "a/b/c" opens a, then b beneath it, then c with the
    // caller's flags.
    auto fd = common::open_file_at(at, part.empty() ? "." : part.c_str(),
                                   (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW);
    if (!fd) return std::unexpected(fd.error().code());
    if (last) return std::move(*fd);
    // dir owns the current directory so that `at` stays valid for the next component.
    dir = std::move(*fd);
    at = dir.get();
    rest.remove_prefix(slash + 1);
  }
}

Refusal Root::refusal(std::string_view rel, int err) const {
  switch (err) {
    case ENOENT: return {"missing", true};
    case EXDEV: return {"leads outside the distribution directory (not followed)"};
    case ELOOP: {
      struct stat st {};
      // ELOOP also comes from O_NOFOLLOW meeting a link in the last component. The entry is
      // therefore stat'ed without following it, to tell that case from a genuine loop.
      if (::fstatat(fd_.get(), std::string(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return {"is a symbolic link, not a regular file (not followed)"};
      }
      return {"cannot be reached: a symbolic link loop"};
    }
    default: return {"cannot be read: " + common::os_error_text(err)};
  }
}

// O_NONBLOCK keeps a FIFO or device from blocking the open before fstat rejects it as not regular.
std::expected<File, Refusal> Root::open_file(std::string_view rel) const {
  auto fd = open_beneath(rel, O_RDONLY | O_NONBLOCK, false);
  if (!fd) return std::unexpected(refusal(rel, fd.error()));
  File file;
  if (::fstat(fd->get(), &file.st) != 0) return std::unexpected(Refusal{"cannot be read: " + common::os_error_text(errno)});
  if (!S_ISREG(file.st.st_mode)) return std::unexpected(Refusal{not_regular(file.st.st_mode)});
  file.fd = std::move(*fd);
  return file;
}

// Asks open_beneath to follow the final link and stats whatever it names; O_PATH opens the entry
// without needing read permission.
std::expected<struct stat, Refusal> Root::stat_following(std::string_view rel) const {
  auto fd = open_beneath(rel, O_PATH, true);
  if (!fd) return std::unexpected(refusal(rel, fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Refusal{"cannot be read: " + common::os_error_text(errno)});
  return st;
}

std::expected<struct stat, Refusal> Root::stat_link(std::string_view rel, std::string* target) const {
  // The directory holding the link is reached beneath the root; the link
  // itself is examined, not followed.
  const size_t slash = rel.rfind('/');
  common::UniqueFd parent;
  int at = fd_.get();
  std::string name(rel);
  if (slash != std::string_view::npos) {
    // Only the parent directories go through open_beneath; a refusal there is reported against the
    // parent path, not rel.
    auto dir = open_beneath(rel.substr(0, slash), O_PATH | O_DIRECTORY, true);
    if (!dir) return std::unexpected(refusal(rel.substr(0, slash), dir.error()));
    parent = std::move(*dir);
    at = parent.get();
    name = std::string(rel.substr(slash + 1));
  }
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    return std::unexpected(Refusal{err == ENOENT ? "missing" : "cannot stat: " + common::os_error_text(err),
                                   err == ENOENT});
  }
  // target is filled only for a symlink and only when asked for; for any other kind it is left
  // untouched.
  if (target != nullptr && S_ISLNK(st.st_mode)) {
    // A link's target is at most PATH_MAX bytes; one more tells a longer one.
    std::string text(4097, '\0');
    const ssize_t n = ::readlinkat(at, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(Refusal{"cannot read link: " + common::os_error_text(errno)});
    text.resize(static_cast<size_t>(n));
    *target = std::move(text);
  }
  return st;
}

namespace {

// Reads up to `limit` bytes from the start, handing each piece to `sink`.
template <typename Sink>
std::expected<uint64_t, Refusal> read_pieces(const File& file, uint64_t limit, Sink&& sink) {
  uint8_t buffer[64 * 1024];
  uint64_t done = 0;
  // Each read asks, at the current offset, for at most a buffer's worth of bytes. The total
  // returned is below limit when the file ends first.
  while (done < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - done));
    auto n = common::read_at(file.fd.get(), std::span<uint8_t>(buffer, want), done);
    if (!n) return std::unexpected(Refusal{"cannot be read: " + common::os_error_text(n.error().code())});
    if (*n == 0) break;
    sink(buffer, *n);
    done += *n;
    if (*n < want) break;  // the end of the file
  }
  return done;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::expected<std::vector<uint8_t>, Refusal> read_prefix(const File& file, uint64_t limit) {
  std::vector<uint8_t> bytes;
  // The reservation is capped by the size at open, so a huge limit does not allocate up front.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(limit, file.size())));
  auto done = read_pieces(file, limit, [&](const uint8_t* data, size_t n) { bytes.insert(bytes.end(), data, data + n); });
  if (!done) return std::unexpected(done.error());
  return bytes;
}

std::expected<std::vector<uint8_t>, Refusal> read_whole(const Root& root, std::string_view rel, uint64_t limit) {
  auto file = root.open_file(rel);
  if (!file) return std::unexpected(file.error());
  if (file->size() > limit) {
    return std::unexpected(Refusal{fmt::format("is {} bytes, larger than the {}-byte limit (not read)", file->size(), limit)});
  }
  // One byte more than the size at open tells a file that grew meanwhile.
  auto bytes = read_prefix(*file, file->size() + 1);
  if (!bytes) return std::unexpected(bytes.error());
  // A shorter result means the file shrank, and a result of size+1 means it grew; either is
  // refused.
  if (bytes->size() != file->size()) return std::unexpected(Refusal{"changed while it was read"});
  return bytes;
}

std::expected<std::vector<uint8_t>, Refusal> read_whole(const std::filesystem::path& dir, std::string_view rel,
                                                        uint64_t limit) {
  auto root = Root::open(dir);
  if (!root) return std::unexpected(Refusal{"cannot open the folder " + dir.string() + ": " + common::os_error_text(root.error()),
                                            root.error() == ENOENT});
  return read_whole(*root, rel, limit);
}

// hashed receives the number of bytes actually hashed, which is below length if the file ends
// early; it is written only on success.
std::expected<std::array<uint8_t, 32>, Refusal> sha256_prefix(const File& file, uint64_t length, uint64_t& hashed) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(Refusal{"cannot be hashed: SHA-256 unavailable"});
  }
  bool ok = true;
  auto done = read_pieces(file, length, [&](const uint8_t* data, size_t n) {
    // A failed update is remembered and reported after the read finishes, rather than stopping the
    // read.
    ok = ok && EVP_DigestUpdate(ctx.get(), data, n) == 1;
  });
  if (!done) return std::unexpected(done.error());
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::unexpected(Refusal{"cannot be hashed: SHA-256 failed"});
  }
  hashed = *done;
  return digest;
}

}  // namespace dist::dist_files
