/*
 * Gathers the releases to mirror from `source`: the trusted pointer release, then the release
 * folders with their distribution copies, found by following each record's previous id from the
 * pointer's. Without `all` only the newest folder is taken, and a repeated id ends the walk.
 */
#include "dist/maintain/mirror.h"

#include <set>

#include "manifest/layout_paths.h"

namespace dist {

namespace paths = manifest::paths;

std::expected<MirrorReleases, client::ClientError> collect_releases(std::string_view source,
                                                                    const client::Options& options,
                                                                    const client::ReleaseTrust& trust, bool all) {
  MirrorReleases out;
  auto fetcher = client::Fetcher::create(source, options);
  if (!fetcher) return std::unexpected(fetcher.error());
  const auto absent = [](const client::ClientError& error) { return error.kind() == client::ClientError::Kind::NoRelease; };
  auto pointer = client::fetch_release(*fetcher, trust);
  if (!pointer) {
    // With no key or release id demanded and no release at the source, an empty set (no pointer,
    // no folders) is returned instead of an error.
    if (!trust.key && !trust.release_id && absent(pointer.error())) return out;
    return std::unexpected(pointer.error());
  }
  // A pinned release id makes the live files come from that release's copies.
  out.live_from_copies = trust.release_id.has_value();
  std::optional<std::string> next = pointer->record.id;
  out.pointer = std::move(*pointer);
  std::set<std::string> visited;
  while (next && visited.insert(*next).second) {
    auto opened = client::open_release(source, options, client::ReleaseTrust{trust.key, *next});
    if (!opened) {
      // An older release pruned from the source ends the chain.
      if (!out.folders.empty() && absent(opened.error())) break;
      return std::unexpected(opened.error());
    }
    next = opened->release.record.previous;
    out.folders.push_back(MirrorFolder{std::move(opened->release), std::move(opened->distribution)});
    if (!all) break;
  }
  return out;
}

}  // namespace dist
