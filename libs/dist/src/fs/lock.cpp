/*
 * Takes the exclusive lock that keeps a shard run and a prune apart in one distribution directory.
 * acquire opens or creates the lock file without following a link and takes a non-blocking flock
 * on it. The returned DistributionLock owns the descriptor, and the flock lasts while that
 * descriptor stays open. A second caller gets a busy error at once instead of waiting.
 */
#include "dist/fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/io.h"
#include "dist/fs/distribution_dir.h"
#include "manifest/layout_paths.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

std::expected<DistributionLock, Error> DistributionLock::acquire(const fs::path& dir) {
  const fs::path path = dir / paths::kLockFile;
  auto fd = common::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) {
    const int err = fd.error().code();
    // With O_NOFOLLOW, ELOOP means the lock path is a symbolic link; it is refused rather than
    // locked through.
    if (err == ELOOP) return std::unexpected(Error::refused({}, output_fs::symlink_refusal(path.string())));
    return std::unexpected(Error::file_system(path.string(), "cannot open the lock: " + common::os_error_text(err), err));
  }
  int rc;
  do {
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // Another open descriptor holds the lock; the busy error names the directory and the lock
    // file.
    if (err == EWOULDBLOCK) {
      return std::unexpected(Error::busy(dir.string(), fmt::format("is in use by another dat-shard shard or prune "
                                                                   "(it holds {})", qpath(path.string()))));
    }
    return std::unexpected(Error::file_system(path.string(), "cannot lock: " + common::os_error_text(err), err));
  }
  return DistributionLock(std::move(*fd));
}

}  // namespace dist
