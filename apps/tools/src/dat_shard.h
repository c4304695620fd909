#pragma once
// The shard tool: turns a source bundle of game records (a packed archive or
// the canonical DAT files) into a distribution directory, in one of two
// layouts. This header gathers the stages; each has its own header:
//
//   shard_options.h     DatShardOptions, what a run is asked to do
//   progress.h          per-record progress reports
//   input_bundle.h      ingest: an archive or the DATs into an InputBundle
//   boot_pack.h         the keep set around the spawn and boot.qra
//   layout_flat.h       the flat layout (shard_bundle)
//   layout_catalog.h    the catalog layout (shard_bundle_v2)
//   shard_pipeline.h    the one pipeline both layouts run through, its summary
//   distribution_dir.h  the open output directory and manifest publication
//
// Each entry writes in a fixed order and "manifest.json" last, so a present
// manifest means everything it names was written before it. Writing is crash
// consistent (output_fs.h): manifest.json, boot.qra and the catalogs are
// written under a temporary name and renamed into place, links are replaced by
// renaming a new link over them, shards are created exclusively and, on a
// rerun, kept when identical; one syncfs pass puts everything on disk before
// the manifest is renamed into place, and a manifest that the run is about to
// contradict is withdrawn first. So an interrupted run leaves either no
// manifest or one whose every file is present and right. Nothing is written
// through a symbolic link inside the output directory (the output directory's
// own path may contain links): one found where an entry is to be written is
// refused with a Validation error naming it, except at a link path, where a
// link is replaced. Nothing else is removed on failure.
//
// Everything runs on the calling thread; no function here keeps state between
// calls. Errors are values (ToolError); nothing throws.
#include "boot_pack.h"
#include "error.h"
#include "input_bundle.h"
#include "layout_catalog.h"
#include "layout_flat.h"
#include "progress.h"
#include "shard_options.h"
#include "shard_pipeline.h"
