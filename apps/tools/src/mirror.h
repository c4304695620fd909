#pragma once
// Copying a whole distribution (read through the client library) into a
// local directory, verified file by file, with the shard tool's output rules:
// nothing written through a symbolic link, files that a manifest describes in
// place written aside and renamed, per-record links recreated from the
// catalogs, one syncfs, and manifest.json renamed into place last. Files
// already holding the right bytes are kept without a request, so a rerun
// resumes an interrupted mirror. Runs on the calling thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "client/distribution.h"
#include "dat_shard.h"

namespace tools {

inline constexpr const char* kPhaseMirror = "mirror";

struct MirrorSummary {
  const char* layout = "";
  uint64_t files = 0;    // shard files, catalogs and boot.qra the manifest reaches
  uint64_t fetched = 0;  // of them, fetched (the rest were already right)
  uint64_t bytes = 0;    // bytes fetched
  uint64_t links = 0;    // per-record links in place (catalog layout)
};

// Every failure, one message each (a file that could not be fetched or
// written); the manifest is then not written.
std::expected<MirrorSummary, std::vector<std::string>> mirror_distribution(client::Distribution& dist,
                                                                           const std::filesystem::path& out_dir,
                                                                           const ProgressFn& progress = {});

}  // namespace tools
