#include "support/source.h"

namespace dist::cli {

// The distribution of `source`, pinned to its release record when the options ask for one.
std::expected<OpenedSource, std::string> open_source(const std::string& source, const client::Options& options,
                                                     const ReleaseArgs& release) {
  auto trust = release_trust(release);
  if (!trust) return std::unexpected(trust.error());
  if (*trust) {
    auto opened = client::open_release(source, options, **trust);
    if (!opened) return std::unexpected(opened.error().to_string());
    return OpenedSource{std::move(opened->distribution), std::move(*trust)};
  }
  auto dist = client::Distribution::open(source, options);
  if (!dist) return std::unexpected(dist.error().to_string());
  return OpenedSource{std::move(*dist), std::nullopt};
}

}  // namespace dist::cli
