#include "dist/inspect/remote_source.h"

#include <algorithm>

#include "manifest/manifest.h"

namespace dist {

namespace {

// A shard of another size than recorded is still read whole, up to this much
// beyond the recorded size, so its problem line can give its real size.
constexpr uint64_t kSlack = uint64_t{1} << 20;

}  // namespace

std::expected<RemoteSource, std::string> RemoteSource::create(const std::string& url, const client::Options& options) {
  auto fetcher = client::Fetcher::create(url, options);
  if (!fetcher) return std::unexpected(fetcher.error().to_string());
  return RemoteSource(std::move(*fetcher), std::max(options.max_manifest_bytes, options.max_catalog_bytes));
}

std::string RemoteSource::problem_text(const client::ClientError& error, const std::string& path) const {
  if (error.kind() == client::ClientError::Kind::NotFound) return "missing";
  // The problem line names the file already: drop the URL that leads the text.
  std::string text = error.to_string();
  const std::string prefix = fetcher_.url_of(path) + ": ";
  if (text.starts_with(prefix) && text.find("; ") == std::string::npos) text.erase(0, prefix.size());
  return "cannot be read: " + text;
}

std::expected<std::vector<uint8_t>, std::string> RemoteSource::read(const std::string& path) {
  client::FileSpec spec;
  spec.path = path;
  spec.limit = max_file_;
  std::expected<std::vector<uint8_t>, std::string> result = std::unexpected(std::string("not fetched"));
  fetcher_.fetch_files(std::span(&spec, 1), [&](size_t, std::expected<client::FileBody, client::ClientError> body) {
    if (body) {
      result = std::move(body->bytes);
    } else {
      result = std::unexpected(problem_text(body.error(), path));
    }
  });
  return result;
}

void RemoteSource::digest_many(std::span<const std::string> paths, std::span<const uint64_t> recorded,
                               const std::function<void(size_t, std::expected<FileDigest, std::string>)>& done) {
  std::vector<client::FileSpec> specs(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    specs[i].path = paths[i];
    specs[i].limit = recorded[i] + std::max(recorded[i], kSlack);
  }
  fetcher_.fetch_files(specs, [&](size_t i, std::expected<client::FileBody, client::ClientError> body) {
    if (!body) {
      done(i, std::unexpected(problem_text(body.error(), paths[i])));
      return;
    }
    done(i, FileDigest{body->bytes.size(), manifest::sha256_digest(body->bytes)});
  });
}

}  // namespace dist
