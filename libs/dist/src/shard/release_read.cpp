// Reading releases back: a release folder's record, the root pointer (its
// signature checked first when a key is trusted), the list of release ids.
#include "dist/shard/release_records.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/io.h"
#include "manifest/layout_paths.h"
#include "dist/fs/release_files.h"

namespace dist {

namespace fs = std::filesystem;
namespace paths = manifest::paths;
using namespace release_files;

// The id must have release-id form before it becomes part of a path. A missing file is not_found,
// and any other read failure is a refusal. A record whose own id differs from the folder's name is
// corrupt. No signature is verified here.
std::expected<LoadedRecord, Error> read_release(const fs::path& dir, const std::string& id) {
  if (!release::is_release_id(id)) {
    return std::unexpected(Error::invalid(fmt::format("{} is not a release id (like 20261212T183000Z-3fa2c1b0d4e5)", qpath(id))));
  }
  LoadedRecord out;
  out.path = paths::release_path(id, paths::kReleaseFile);
  out.signature_path = out.path + std::string(paths::kSignatureSuffix);
  auto text = read_text(dir, out.path);
  if (!text) {
    if (text.error().missing) return std::unexpected(Error::not_found({}, fmt::format("no release {} in {}", id, dir.string())));
    return std::unexpected(refusal_error(out.path, text.error()));
  }
  out.bytes = std::move(*text);
  auto record = release::parse_release(out.bytes);
  if (!record) return std::unexpected(release_error(out.path, record.error()));
  if (record->id != id) {
    return std::unexpected(Error::corrupt(out.path, fmt::format("names the release {}", record->id)));
  }
  out.record = std::move(*record);
  // A signature that is missing or unreadable simply leaves out.signature empty.
  if (auto sig = read_text(dir, out.signature_path)) out.signature = std::move(*sig);
  return out;
}

// With no pointer file at all, this returns an empty optional rather than an error. With key null,
// no signature is required, but a pointer that does not parse is still an error.
std::expected<std::optional<LoadedRecord>, Error> read_current_release(const fs::path& dir,
                                                                           const release::PublicKey* key) {
  LoadedRecord out;
  out.path = std::string(paths::kReleaseFile);
  out.signature_path = signature_name();
  auto text = read_text(dir, out.path);
  if (!text) {
    if (text.error().missing) return std::optional<LoadedRecord>();
    return std::unexpected(refusal_error(out.path, text.error()));
  }
  out.bytes = std::move(*text);
  if (auto sig = read_text(dir, out.signature_path)) out.signature = std::move(*sig);
  // Parsing happens first, but its failure is reported only after the trust check, so with a key a
  // bad signature is reported before a bad record.
  auto record = release::parse_release(out.bytes);
  if (key != nullptr) {
    // The signature is checked on the bytes before anything in them is
    // believed; the release folder's signature stands in for a root one
    // that does not match (see the header).
    std::optional<release::ReleaseError> failure;
    if (!out.signature) {
      failure = release::ReleaseError::signature("missing (a signature by the trusted key is required)");
    } else if (auto checked = release::verify(*key, as_bytes(out.bytes), *out.signature); !checked) {
      failure = checked.error();
    }
    // The fallback needs the parsed record to know which folder to look in. If that folder's
    // signature verifies these same pointer bytes, it is accepted, and signature_path is updated
    // to say where it came from.
    if (failure && record) {
      const std::string folder_sig = paths::release_path(record->id, signature_name());
      if (auto sig = read_text(dir, folder_sig); sig && release::verify(*key, as_bytes(out.bytes), *sig)) {
        out.signature = std::move(*sig);
        out.signature_path = folder_sig;
        failure.reset();
      }
    }
    if (failure) {
      // There are two messages: one for no signature at all, and one for a signature that exists
      // but fails to verify.
      if (!out.signature) return std::unexpected(Error::trust(out.signature_path, failure->message()));
      return std::unexpected(
          Error::trust(out.signature_path, fmt::format("{} does not verify: {}", out.path, failure->message())));
    }
  }
  if (!record) return std::unexpected(release_error(out.path, record.error()));
  out.record = std::move(*record);
  return std::optional<LoadedRecord>(std::move(out));
}

// A missing releases directory yields an empty list. Only entries with release-id names that are
// real directories count; a link to a directory is skipped. The ids are returned sorted as
// strings.
std::expected<std::vector<std::string>, Error> list_releases(const fs::path& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  const fs::path releases = dir / paths::kReleasesDir;
  if (!fs::exists(fs::symlink_status(releases, ec))) return ids;
  // ec both stops the walk and is reported afterwards, so a listing error returns no partial list.
  for (fs::directory_iterator it(releases, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (release::is_release_id(name) && it->symlink_status().type() == fs::file_type::directory) ids.push_back(name);
  }
  if (ec) {
    return std::unexpected(Error::file_system(releases.string(), "cannot be listed: " + ec.message(), ec.value()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace dist
