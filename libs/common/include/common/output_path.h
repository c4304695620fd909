#pragma once
// Writing one result to a path a user named on the command line (an output
// file option), the way a careful tool does:
//
// - a new name, or a regular file already there, is written under a
//   temporary name beside it (".<name>.tmp-<pid>"), flushed and renamed over
//   it: a reader sees the old file or the new one, never a partial one; a
//   file replaced keeps its permission bits;
// - anything else that is not a directory (a character device such as a
//   null device or a terminal, a FIFO, a socket, a block device) is opened
//   and written as it is: no temporary file, nothing renamed over it;
// - a symbolic link is written through only to such a non-file, or to the
//   very file this process's standard output is (/dev/stdout when the output
//   is redirected to a file), which is then written on descriptor 1 as it is;
//   a link to any other file, or to nothing, is refused: the write would land
//   somewhere the name does not say;
// - no folder is created: a missing parent folder is an error naming it.
//
// The parent folder's own path is the user's and may pass through links.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace common {

struct OutputPathError {
  enum class Kind {
    NoFolder,  // the parent folder does not exist (`path` names it)
    Folder,    // the path names a folder
    Link,      // a symbolic link to a regular file or to nothing
    Io,        // opening, writing, flushing or renaming failed (`code`)
  };
  Kind kind;
  std::string path;  // what the message is about
  int code = 0;      // Io: the error number

  // One line, e.g. "out/x: no such folder (it is not created)".
  std::string to_string() const;
};

enum class OutputWritten {
  Replaced,  // through a temporary file renamed over the name
  InPlace,   // into the device, FIFO or descriptor 1 as it is
};

std::expected<OutputWritten, OutputPathError> write_output_path(const std::filesystem::path& path,
                                                                std::span<const uint8_t> bytes);

}  // namespace common
