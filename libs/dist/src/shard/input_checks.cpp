/*
 * Guards shard inputs: a path that stat can examine must be a regular file, or a validation error
 * names option, quoted path and kind.
 */
#include "shard/input_checks.h"

#include <sys/stat.h>

#include <string>

#include "common/io.h"
#include "dist/fs/untrusted_dir.h"

namespace dist {

std::expected<void, ToolError> require_regular_input(std::string_view option, const std::filesystem::path& path) {
  struct stat st {};
  // A failing stat counts as success, leaving the error to the reader; only a non-regular file
  // that stat can see is refused.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return std::unexpected(ToolError::validation(std::string(option) + " " + common::debug_quoted(path.string()) +
                                               " is " + dist_files::kind_of(st.st_mode) +
                                               ", not a regular file; the input must be a regular file, which is "
                                               "read at random"));
}

}  // namespace dist
