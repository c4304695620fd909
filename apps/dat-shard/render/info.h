#pragma once
// Renderings of a distribution's description (dist/inspect/info.h) for dat-shard info.
#include <string>

#include "dist/inspect/info.h"

namespace dist::cli {

std::string info_text(const DistInfo& info, const std::string& where);
// One JSON object (members as in docs/explain.md), pretty-printed, ending in a newline.
std::string info_json(const DistInfo& info);

}  // namespace dist::cli
