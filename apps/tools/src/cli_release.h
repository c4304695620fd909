#pragma once
// The release side of dat-shard: the keygen, diff and prune subcommands, the
// release a shard run writes (with --sign-key and SOURCE_DATE_EPOCH), and
// verify with --trust or --release. Included by the cli*.cpp files only.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli_commands.h"
#include "dat_shard.h"
#include "release/signing.h"
#include "release_ops.h"

namespace CLI {
class App;
}

namespace tools::cli {

// Adds keygen, diff and prune to `app`; run() executes the chosen one.
class ReleaseCommands {
 public:
  explicit ReleaseCommands(CLI::App& app);
  ~ReleaseCommands();
  ReleaseCommands(const ReleaseCommands&) = delete;
  ReleaseCommands& operator=(const ReleaseCommands&) = delete;
  // The exit status of the chosen command, or nothing when it is none of these.
  std::optional<int> run() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Around one shard run: begin() before it (SOURCE_DATE_EPOCH becomes the
// clock, the signing key is read, the distribution lock taken), finish()
// after it published its manifest (the release is written and signed). Each
// reports its failure itself and returns the exit status then.
class ShardRelease {
 public:
  ShardRelease();
  ~ShardRelease();
  ShardRelease(const ShardRelease&) = delete;
  ShardRelease& operator=(const ShardRelease&) = delete;
  std::optional<int> begin(const ShardArgs& args, DatShardOptions& options);
  std::optional<int> finish_flat(const ShardArgs& args, const manifest::Manifest& m);
  std::optional<int> finish_catalog(const ShardArgs& args, const manifest::ManifestV2& m);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A public key file (minisign's format), or a one-line error naming it.
std::expected<release::PublicKey, std::string> load_public_key(const std::string& path);

// verify with --trust and/or --release, of the directory args.dir, or through
// `remote` when given: it checks the release over HTTP(S) and sets `root` to
// the URL problem paths are relative to (or fails with a one-line error).
using RemoteReleaseVerify = std::function<std::expected<ReleaseVerifyReport, std::string>(
    const ReleaseVerifyOptions&, const ProgressFn&, std::string& root)>;
int run_verify_release(const VerifyArgs& args, const RemoteReleaseVerify& remote = {});

}  // namespace tools::cli
