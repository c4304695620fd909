// verify_distribution over a local folder.
#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "common/io.h"
#include "common/parallel.h"
#include "inspect/verify_checks.h"

namespace dist {

namespace fs = std::filesystem;

namespace {

using verify_checks::kMaxInMemory;

std::string describe_read_failure(int err) {
  if (err == ENOENT) return "missing";
  return "cannot be read: " + common::os_error_text(err);
}

// A local distribution folder, treated as untrusted: every path is resolved
// beneath it (dist_files.h), only regular files are read, at most
// kMaxInMemory bytes of a file into memory, and a shard no further than one
// byte past its recorded size.
class LocalSource final : public VerifySource {
 public:
  LocalSource(fs::path dir, unsigned jobs) : dir_(std::move(dir)), jobs_(jobs) {
    auto root = dist_files::Root::open(dir_);
    if (root) {
      root_.emplace(std::move(*root));
    } else {
      root_error_ = root.error();
    }
  }

  std::expected<std::vector<uint8_t>, std::string> read(const std::string& path) override {
    if (!root_) return std::unexpected(describe_read_failure(root_error_));
    auto file = root_->open_file(path);
    if (!file) return std::unexpected(file.error().what);
    if (file->size() > kMaxInMemory) {
      return std::unexpected(
          fmt::format("is {} bytes, more than the {} bytes verify reads into memory", file->size(), kMaxInMemory));
    }
    auto bytes = dist_files::read_prefix(*file, file->size());
    if (!bytes) return std::unexpected(bytes.error().what);
    return std::move(*bytes);
  }

  void digest_many(std::span<const std::string> paths, std::span<const uint64_t> recorded,
                   const std::function<void(size_t, std::expected<FileDigest, std::string>)>& done) override {
    // Read and hashed on jobs_ threads, each into its own slot; handed on in
    // index order on the calling thread.
    std::vector<std::expected<FileDigest, std::string>> results(paths.size());
    (void)common::for_each_index<int>(jobs_, paths.size(), [&](size_t i) -> std::expected<void, int> {
      results[i] = digest(paths[i], i < recorded.size() ? recorded[i] : 0);
      return {};
    });
    for (size_t i = 0; i < paths.size(); ++i) done(i, std::move(results[i]));
  }

  std::optional<fs::path> local_dir() const override { return dir_; }

 private:
  std::expected<FileDigest, std::string> digest(const std::string& path, uint64_t recorded) {
    if (!root_) return std::unexpected(describe_read_failure(root_error_));
    auto file = root_->open_file(path);
    if (!file) return std::unexpected(file.error().what);
    const uint64_t limit = recorded == UINT64_MAX ? recorded : recorded + 1;
    if (file->size() > limit) return FileDigest{file->size(), {}, false};
    uint64_t hashed = 0;
    auto sha = dist_files::sha256_prefix(*file, limit, hashed);
    if (!sha) return std::unexpected(sha.error().what);
    return FileDigest{hashed, *sha, true};
  }

  fs::path dir_;
  unsigned jobs_;
  std::optional<dist_files::Root> root_;
  int root_error_ = 0;
};

}  // namespace

VerifyReport verify_distribution(const fs::path& dir, const ProgressFn& progress, unsigned jobs) {
  LocalSource source(dir, jobs);
  return verify_checks::Verifier(source, progress).run();
}

}  // namespace dist
