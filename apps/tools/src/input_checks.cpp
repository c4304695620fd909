/*
 * Rejects an input path that names something other than a regular file, with a message saying what
 * it is instead; a path whose stat call fails passes this check.
 */
#include "input_checks.h"

#include <sys/stat.h>

#include <string>

#include "common/io.h"

namespace tools {

namespace {

// Names the file type for the message; any type not tested here falls back to "not a file".
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

std::expected<void, ToolError> require_regular_input(std::string_view option, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return std::unexpected(ToolError::validation(std::string(option) + " " + common::debug_quoted(path.string()) +
                                               " is " + kind_of(st.st_mode) +
                                               ", not a regular file; the input must be a regular file, which is "
                                               "read at random"));
}

}  // namespace tools
