#pragma once
// The JSON rendering of a release diff (dist/inspect/release_ops.h), shared by
// dat-shard diff --json and the report page.
#include <string>

#include "dist/inspect/release_ops.h"

namespace dist::cli {

// diff --json: one object, {"old": {"id", "layout", "generated_at"}, "new": ...,
// "namespaces": {label: {"added", "removed", "changed", "unchanged"}},
// "download": {"files", "bytes"}, "boot_pack": {"changed", "old_size",
// "new_size"}} and, with `keys`, the "added", "removed" and "changed" key
// lists; pretty-printed, ending in a newline.
std::string diff_json(const ReleaseView& old_release, const ReleaseView& new_release, const ReleaseDiff& diff,
                      bool keys);

}  // namespace dist::cli
