// dat-shard verify: a distribution in a folder or at a URL, whole, or the
// release it serves (--trust, --release).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "dist/inspect/release_ops.h"
#include "dist/inspect/remote.h"
#include "dist/inspect/remote_source.h"
#include "dist/inspect/verify.h"
#include "dist/shard/options.h"
#include "render/verify.h"
#include "support/keys.h"
#include "support/options.h"
#include "support/output.h"
#include "support/progress_line.h"

namespace dist::cli {

namespace {

namespace fs = std::filesystem;

// run chooses its path from dir: it checks for a URL first, then for --trust or --release, and
// otherwise checks the whole local directory.
struct VerifyArgs {
  std::string dir;  // a directory, or an http(s):// URL
  bool json = false;
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;
  unsigned jobs = 8;    // URL: transfers at once; directory: hashing threads
  double timeout = 30;  // URL: seconds without progress before a transfer fails
  std::vector<std::string> mirrors;
  ReleaseArgs release;
};

// --trust and/or --release: the release checked, locally or through `remote`.
int run_release(const VerifyArgs& args, RemoteSource* remote) {
  ReleaseVerifyOptions options;
  // Without --trust, options.trust stays unset.
  if (!args.release.trust.empty()) {
    auto key = load_public_key(args.release.trust);
    if (!key) return failed(key.error());
    options.trust = *key;
  }
  if (!args.release.release.empty()) options.release_id = args.release.release;
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  // where turns a path from the report into the location shown to the user. For a remote source it
  // concatenates the remote root and the path; for a directory it joins dir / path.
  std::function<std::string(const std::string&)> where;
  ReleaseVerifyReport result;
  if (remote != nullptr) {
    result = verify_release_remote(*remote, options, progress.sink());
    where = [root = remote->root()](const std::string& path) { return root + path; };
  } else {
    result = verify_release(args.dir, options, progress.sink());
    where = [dir = fs::path(args.dir)](const std::string& path) { return (dir / path).string(); };
  }
  progress.clear();
  // shown starts with no signer, and signed_by is filled only when the report says the signature
  // checked out.
  VerifiedRelease shown{result.id, result.current, std::nullopt};
  if (result.signature_ok) shown.signed_by = release::key_id_text(options.trust->key_id);
  // The fourth argument is true only for a local directory whose checked release is the current
  // one; it is always false for a remote source.
  return print_verify_report(result.report, args.dir, args.json, result.current && remote == nullptr, where, &shown);
}

int run_url(const VerifyArgs& args) {
  // The remote source is built from --jobs, --timeout and --mirror. A creation error fails the
  // command before any check runs.
  auto source = RemoteSource::create(args.dir, client_options(TransferArgs{args.jobs, args.timeout, args.mirrors}));
  if (!source) return failed(source.error());
  // Release checks reuse this same remote source, so --trust and --release work with URLs too.
  if (!args.release.trust.empty() || !args.release.release.empty()) return run_release(args, &*source);
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  const VerifyReport report = verify_distribution(*source, progress.sink());
  progress.clear();
  return print_verify_report(report, args.dir, args.json, false,
                             [root = source->root()](const std::string& path) { return root + path; });
}

int run(const VerifyArgs& args) {
  // The URL test comes first, so a URL with --trust reaches run_release through run_url, with a
  // remote source.
  if (client::is_url(args.dir)) return run_url(args);
  if (!args.release.trust.empty() || !args.release.release.empty()) return run_release(args, nullptr);
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  // The number of hashing threads is the smaller of --jobs and resolve_jobs(0); as the help text
  // puts it, at most one per CPU. For example, --jobs 8 on a machine where resolve_jobs(0) gives 4
  // uses 4 threads.
  const VerifyReport report = verify_distribution(args.dir, progress.sink(), std::min(args.jobs, resolve_jobs(0)));
  progress.clear();
  return print_verify_report(report, args.dir, args.json, true,
                             [dir = fs::path(args.dir)](const std::string& path) { return (dir / path).string(); });
}

}  // namespace

Command add_verify(CLI::App& app) {
  auto args = std::make_shared<VerifyArgs>();
  CLI::App* cmd = app.add_subcommand("verify", "check a distribution directory of either layout");
  cmd->add_option("DIR", args->dir, "distribution directory (holds manifest.json)");
  cmd->add_flag("--json", args->json, "print the report as one JSON object");
  cmd->add_flag("-q,--quiet", args->quiet, "no progress display");
  add_progress_option(*cmd, args->progress);
  cmd->add_option("--trust", args->release.trust, "require release.json to be signed by this public key")
      ->type_name("PUBKEY");
  cmd->add_option("--release", args->release.release, "check this kept release instead of the current one")
      ->type_name("ID");
  cmd->add_option("--jobs", args->jobs,
                  "URL: transfers at once; directory: hashing threads, at most one per CPU (default 8)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u).description(""));
  cmd->add_option("--timeout", args->timeout, "URL: seconds a transfer may make no progress (default 30)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber.description(""));
  cmd->add_option("--mirror", args->mirrors, "URL: fallback root (repeatable)")->type_name("URL");
  return {cmd, [args] { return run(*args); }};
}

}  // namespace dist::cli
