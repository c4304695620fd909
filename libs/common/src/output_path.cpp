/*
 * Writes bytes to an output path in the way that fits whatever is already there. Nothing, or a
 * regular file, is replaced by a temporary file in the same folder that is renamed over the name
 * and keeps the old file's mode bits. A folder is refused, and a device, pipe or socket is written
 * in place. A symbolic link is followed only to something other than a regular file or folder, or
 * to the very file standard output already is.
 */
#include "common/output_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"

namespace common {

namespace {

using Error = OutputPathError;

std::unexpected<Error> io_error(const std::filesystem::path& path, int code) {
  return std::unexpected(Error{Error::Kind::Io, path.string(), code});
}

std::expected<OutputWritten, Error> write_in_place(const std::filesystem::path& path, int flags,
                                                   std::span<const uint8_t> bytes) {
  // No O_CREAT or O_TRUNC: the object must exist and is written from its start. O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  auto fd = open_file(path, O_WRONLY | O_NOCTTY | flags);
  if (!fd) return io_error(path, fd.error().code());
  if (auto written = write_all(fd->get(), bytes); !written) return io_error(path, written.error().code());
  if (auto closed = fd->close(); !closed) return io_error(path, closed.error().code());
  return OutputWritten::InPlace;
}

// A new name or a regular file: a temporary file in the same folder renamed
// over it. `existing` is what lstat found (nullptr for nothing).
std::expected<OutputWritten, Error> replace(const std::filesystem::path& path, const struct stat* existing,
                                            std::span<const uint8_t> bytes) {
  // A bare name gets '.' as its folder.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  auto dir = open_file(parent, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().code() == ENOENT) return std::unexpected(Error{Error::Kind::NoFolder, parent.string(), ENOENT});
    return io_error(parent, dir.error().code());
  }
  // The temporary file sits in the target's folder, so the rename stays on one filesystem.
  const std::string temp = temp_name(name);
  // A leftover of an earlier run with the same pid is ours to replace.
  ::unlinkat(dir->get(), temp.c_str(), 0);
  // Mode 0666 is narrowed by the umask; an existing file's bits are copied over below.
  auto fd = open_file_at(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return io_error(parent / temp, fd.error().code());
  const auto fail = [&](int code) {
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return io_error(path, code);
  };
  // Example: replacing a 0640 file gives the new file 0640 too, set before any data is written.
  if (existing != nullptr && ::fchmod(fd->get(), existing->st_mode & 07777) != 0) return fail(errno);
  if (auto written = write_all(fd->get(), bytes); !written) return fail(written.error().code());
  // The data is flushed before the rename makes it visible under the name.
  if (::fsync(fd->get()) != 0) return fail(errno);
  if (auto closed = fd->close(); !closed) return fail(closed.error().code());
  // What is at the name now must still be a regular file or nothing: a
  // device node that appeared since is never renamed over.
  struct stat now {};
  if (::fstatat(dir->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(now.st_mode)) {
    return fail(EEXIST);
  }
  // renameat swaps the name in one step, so a reader finds either the old file or the new one,
  // whole.
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) return fail(errno);
  return OutputWritten::Replaced;
}

}  // namespace

std::string OutputPathError::to_string() const {
  switch (kind) {
    case Kind::NoFolder:
      return fmt::format("{}: no such folder (it is not created)", path);
    case Kind::Folder:
      return fmt::format("{}: is a folder", path);
    case Kind::Link:
      return fmt::format("{}: is a symbolic link to a file or to nothing; name the file itself", path);
    case Kind::Io:
      break;
  }
  return fmt::format("{}: {}", path, os_error_text(code));
}

std::expected<OutputWritten, OutputPathError> write_output_path(const std::filesystem::path& path,
                                                                std::span<const uint8_t> bytes) {
  struct stat st {};
  // lstat looks at a link itself, not at its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return replace(path, nullptr, bytes);
    return io_error(path, errno);
  }
  if (S_ISREG(st.st_mode)) return replace(path, &st, bytes);
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error{Error::Kind::Folder, path.string()});
  // A device, pipe or socket is written where it is; O_NOFOLLOW refuses a link put there since the
  // lstat.
  if (!S_ISLNK(st.st_mode)) return write_in_place(path, O_NOFOLLOW, bytes);

  struct stat target {};
  // stat follows the link; a dangling link is a Link error.
  if (::stat(path.c_str(), &target) != 0) {
    if (errno == ENOENT) return std::unexpected(Error{Error::Kind::Link, path.string()});
    return io_error(path, errno);
  }
  if (S_ISDIR(target.st_mode)) return std::unexpected(Error{Error::Kind::Folder, path.string()});
  // A link to a device, /dev/null for instance, is written through.
  if (!S_ISREG(target.st_mode)) return write_in_place(path, 0, bytes);
  struct stat out {};
  // A link to a regular file is written only when stdout is that same file (same device and
  // inode). The bytes then go through stdout's descriptor; the path is not reopened.
  if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == target.st_dev && out.st_ino == target.st_ino) {
    if (auto written = write_all(STDOUT_FILENO, bytes); !written) return io_error(path, written.error().code());
    return OutputWritten::InPlace;
  }
  return std::unexpected(Error{Error::Kind::Link, path.string()});
}

}  // namespace common
