// verify_release_remote: a release served over HTTP(S) checked against its
// (signed) record, in the order verify_release checks a directory.
#include <fmt/format.h>

#include <map>

#include "client/release.h"
#include "manifest/layout_paths.h"
#include "dist/inspect/remote_source.h"

namespace dist {

namespace paths = manifest::paths;

namespace {

// The verifier's view of a kept release: manifest.json, boot.qra and the
// catalogs are read from the release folder's copies, shards from the root.
class ReleaseCopies final : public VerifySource {
 public:
  // Paths found in copies are read from their mapped path; all others pass to inner unchanged.
  // inner is held by reference and must outlive this object.
  ReleaseCopies(VerifySource& inner, std::map<std::string, std::string> copies)
      : inner_(inner), copies_(std::move(copies)) {}

  // Returns a reference either into copies_ or to the argument itself, so the result is valid only
  // while the argument is.
  const std::string& where(const std::string& path) const {
    const auto it = copies_.find(path);
    return it == copies_.end() ? path : it->second;
  }

  std::expected<std::vector<uint8_t>, std::string> read(const std::string& path) override {
    return inner_.read(where(path));
  }
  void digest_many(std::span<const std::string> paths, std::span<const uint64_t> recorded,
                   const std::function<void(size_t, std::expected<FileDigest, std::string>)>& done) override {
    std::vector<std::string> mapped;
    mapped.reserve(paths.size());
    // mapped keeps the order of paths, so the index done receives still refers to the caller's
    // paths.
    for (const std::string& path : paths) mapped.push_back(where(path));
    inner_.digest_many(mapped, recorded, done);
  }

 private:
  VerifySource& inner_;
  std::map<std::string, std::string> copies_;
};

// Gathers the problems of a remote release check into out_.report, splitting client errors into a
// path under the source root and a message.
class RemoteChecker {
 public:
  RemoteChecker(RemoteSource& source, ReleaseVerifyReport& out) : source_(source), out_(out) {}

  void problem(std::string path, std::string what) { out_.report.problems.push_back({std::move(path), std::move(what)}); }

  // A client error "<root><path>: <what>" as a problem of <path>; `fallback`
  // names the file when the text names none under the root.
  void problem(const client::ClientError& error, const std::string& fallback) {
    const std::string& text = error.to_string();
    const std::string& root = source_.root();
    const size_t colon = text.find(": ", root.size());
    if (text.starts_with(root) && colon != std::string::npos) {
      problem(text.substr(root.size(), colon - root.size()), text.substr(colon + 2));
    } else {
      problem(fallback, text);
    }
  }

  // Each file has the size and SHA-256 given; false after a problem.
  bool check_files(const std::vector<release::FileRef>& files, std::string_view whose) {
    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;
    for (const release::FileRef& f : files) {
      paths.push_back(f.url);
      sizes.push_back(f.size);
    }
    // Problems are held per file index and appended afterwards in the order of files, whatever
    // order done is called in.
    std::vector<std::vector<VerifyProblem>> found(files.size());
    source_.digest_many(paths, sizes, [&](size_t i, std::expected<FileDigest, std::string> result) {
      if (!result) {
        found[i].push_back({paths[i], result.error()});
        return;
      }
      // A size mismatch and a digest mismatch are both recorded for the same file.
      if (result->size != files[i].size) {
        found[i].push_back({paths[i], fmt::format("size {}, {} says {}", result->size, whose, files[i].size)});
      }
      const std::string actual = manifest::hex_lower(result->sha256);
      if (actual != files[i].sha256) {
        found[i].push_back({paths[i], fmt::format("SHA-256 is {}, {} says {}", actual, whose, files[i].sha256)});
      }
    });
    bool ok = true;
    for (auto& list : found) {
      for (VerifyProblem& p : list) {
        ok = false;
        problem(std::move(p.path), std::move(p.what));
      }
    }
    return ok;
  }

 private:
  RemoteSource& source_;
  ReleaseVerifyReport& out_;
};

}  // namespace

ReleaseVerifyReport verify_release_remote(RemoteSource& source, const ReleaseVerifyOptions& options,
                                          const ProgressFn& progress) {
  ReleaseVerifyReport out;
  RemoteChecker check(source, out);

  client::ReleaseTrust trust;
  trust.key = options.trust;
  trust.release_id = options.release_id;
  auto fetched = client::fetch_release(source.fetcher(), trust);
  if (!fetched) {
    const std::string path = options.release_id ? paths::release_path(*options.release_id, paths::kReleaseFile)
                                                : std::string(paths::kReleaseFile);
    // A release that does not exist becomes a plain missing problem; any other client error is
    // split by path, with the record's path as fallback.
    if (fetched.error().kind() == client::ClientError::Kind::NoRelease) {
      check.problem(path, options.release_id ? fmt::format("missing (no release {})", *options.release_id)
                                             : std::string("missing (the distribution has no release record)"));
    } else {
      check.problem(fetched.error(), path);
    }
    return out;
  }
  const release::ReleaseRecord& record = fetched->record;
  out.id = record.id;
  // signature_ok is taken from fetch_release's result.
  out.signature_ok = fetched->signature_checked;
  out.report.layout = record.layout == "flat" ? DistributionLayout::Flat : DistributionLayout::Catalog;
  if (options.release_id) {
    // A second fetch with a default trust finds the current release; if it fails, the requested
    // release is taken as not current.
    auto current = client::fetch_release(source.fetcher(), client::ReleaseTrust{});
    out.current = current && current->record.id == record.id;
  } else {
    out.current = true;
  }

  // Every file the record names, then (current release) the live files.
  const std::string whose = fmt::format("release {}", record.id);
  // The catalogs join the list as FileRefs built from their url, size and digest.
  std::vector<release::FileRef> files = {record.manifest, record.boot_pack};
  for (const release::CatalogRef& c : record.catalogs) files.push_back({c.url, c.size, c.sha256});
  // A wrong file named by the record ends the check before any live file or shard is looked at.
  if (!check.check_files(files, whose)) return out;

  if (out.current) {
    std::vector<release::FileRef> live = {{std::string(paths::kManifestFile), record.manifest.size, record.manifest.sha256},
                                          {std::string(paths::kBootPackFile), record.boot_pack.size, record.boot_pack.sha256}};
    for (const release::CatalogRef& c : record.catalogs) {
      live.push_back({paths::catalog_path(manifest::namespace_slug(c.ns)), c.size, c.sha256});
    }
    // The live copies must match the record's sizes and digests; the result is ignored so the
    // whole-distribution check still runs.
    check.check_files(live, fmt::format("the current release {}", record.id));
    VerifyReport whole = verify_distribution(source, progress);
    // Earlier problems go first, and the whole report, counts included, becomes out.report.
    whole.problems.insert(whole.problems.begin(), out.report.problems.begin(), out.report.problems.end());
    out.report = std::move(whole);
    return out;
  }

  // A kept release: its own manifest, catalogs and boot pack, the shards at the root.
  std::map<std::string, std::string> copies = {{std::string(paths::kManifestFile), record.manifest.url},
                                               {std::string(paths::kBootPackFile), record.boot_pack.url}};
  // The live manifest, boot pack and catalog paths are redirected to this release's copies, so
  // verify_distribution reads its files while shards still come from the root.
  for (const release::CatalogRef& c : record.catalogs) copies[paths::catalog_path(manifest::namespace_slug(c.ns))] = c.url;
  ReleaseCopies view(source, copies);
  VerifyReport whole = verify_distribution(view, progress);
  // Problem paths are mapped through where, so the report names the copy actually read.
  for (VerifyProblem& p : whole.problems) p.path = view.where(p.path);
  // The record's own counts are checked against what the verification found.
  if (whole.record_count != record.record_count) {
    whole.problems.push_back({record.manifest.url, fmt::format("lists {} records, release.json says {}",
                                                               whole.record_count, record.record_count)});
  }
  if (whole.shard_count != record.shard_count) {
    whole.problems.push_back({record.manifest.url, fmt::format("reaches {} shard files, release.json says {}",
                                                               whole.shard_count, record.shard_count)});
  }
  out.report = std::move(whole);
  return out;
}

}  // namespace dist
