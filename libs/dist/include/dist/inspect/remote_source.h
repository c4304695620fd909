#pragma once
// The verifier's view of a distribution served over HTTP(S): files fetched
// through the client library (concurrent transfers, retries, mirrors).
// Per-record links are not checked: a web server or object store has none to
// show. Not thread-safe; one verifier uses it.
#include <expected>
#include <string>

#include "client/distribution.h"
#include "dist/inspect/release_ops.h"
#include "dist/inspect/verify.h"

namespace dist {

class RemoteSource final : public VerifySource {
 public:
  static std::expected<RemoteSource, std::string> create(const std::string& url, const client::Options& options);

  std::expected<std::vector<uint8_t>, std::string> read(const std::string& path) override;
  void digest_many(std::span<const std::string> paths, std::span<const uint64_t> recorded,
                   const std::function<void(size_t, std::expected<FileDigest, std::string>)>& done) override;

  // "http://host/dist/" with its trailing slash: problem paths are relative to it.
  const std::string& root() const { return fetcher_.root(); }
  // The fetcher it reads through, for files outside the verifier's view.
  client::Fetcher& fetcher() { return fetcher_; }

 private:
  explicit RemoteSource(client::Fetcher fetcher, uint64_t max_file) : fetcher_(std::move(fetcher)), max_file_(max_file) {}
  std::string problem_text(const client::ClientError& error, const std::string& path) const;

  client::Fetcher fetcher_;
  uint64_t max_file_;
};

// verify --trust / --release of a distribution served over HTTP(S): the
// checks of verify_release (release_ops.h) reading through `source`, the
// record and its signature first. Problem paths are relative to the root
// URL. The per-record links are not checked (a web server has none to show).
ReleaseVerifyReport verify_release_remote(RemoteSource& source, const ReleaseVerifyOptions& options,
                                          const ProgressFn& progress = {});

}  // namespace dist
