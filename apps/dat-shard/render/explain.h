#pragma once
// Renderings of an explanation (dist/inspect/explain.h) for dat-shard explain.
#include <cstddef>
#include <string>

#include "dist/inspect/explain.h"

namespace dist::cli {

// Renderings. `top` limits the placed models listed (text and JSON).
std::string explain_text(const BootExplanation& explanation, size_t top);
// One JSON object (schema in docs/explain.md), pretty-printed, ending in a newline.
std::string explain_json(const BootExplanation& explanation, size_t top);
// The keep graph for Graphviz: one node per neighbourhood landblock (the roots
// of the terrain and info records) and one per kept record (labelled with
// key, type and size; a missing one dashed), one edge per first reach.
std::string explain_dot(const BootExplanation& explanation);

}  // namespace dist::cli
