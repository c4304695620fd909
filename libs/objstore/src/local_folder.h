#pragma once
// The local-folder destination (destination.h says how it writes).
#include <filesystem>
#include <memory>

#include "objstore/destination.h"

namespace objstore::detail {

// Names starting with this are a put's temporary files: never listed.
inline constexpr std::string_view kTempPrefix = ".objstore-tmp-";

// Opens `root`, creating it and its missing parents. The root path itself is
// resolved as given (links in it are the caller's choice); nothing below it
// is reached through a link.
StoreResult<std::unique_ptr<Destination>> open_local_folder(const std::filesystem::path& root);

}  // namespace objstore::detail
