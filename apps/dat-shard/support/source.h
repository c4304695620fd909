#pragma once
// The distribution a client command (fetch, mirror) reads: opened through
// the client library, pinned to its release record when --trust or
// --release asks for one.
#include <expected>
#include <optional>
#include <string>

#include "client/distribution.h"
#include "client/release.h"
#include "support/options.h"

namespace dist::cli {

struct OpenedSource {
  client::Distribution dist;
  std::optional<client::ReleaseTrust> trust;  // when the options ask for a release
};

// The distribution of `source`, pinned to its release record when the options ask for one.
std::expected<OpenedSource, std::string> open_source(const std::string& source, const client::Options& options,
                                                     const ReleaseArgs& release);

}  // namespace dist::cli
