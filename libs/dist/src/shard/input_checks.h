#pragma once
// Checks of the input paths before anything reads them.
#include <expected>
#include <filesystem>
#include <string_view>

#include "dist/error.h"

namespace dist {

// Refuses, with one Validation line naming `option` and the path, an input
// that exists but is not a regular file (a pipe, a device, a directory): the
// readers need its length and read it at random. A path that cannot be
// examined is left to the reader, which reports it as before.
std::expected<void, ToolError> require_regular_input(std::string_view option, const std::filesystem::path& path);

}  // namespace dist
