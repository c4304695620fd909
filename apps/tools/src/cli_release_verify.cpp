// verify with --trust or --release: the release checked, its report printed.
#include <filesystem>

#include "cli_release.h"
#include "cli_support.h"

namespace tools::cli {

namespace fs = std::filesystem;

// The --trust key is loaded before any checking, so an unreadable key fails before any work.
// Progress is cleared before an error or report is printed, so the output starts on a clean line.
// `where` turns each problem path into one under the URL root or under the directory.
int run_verify_release(const VerifyArgs& args, const RemoteReleaseVerify& remote) {
  ReleaseVerifyOptions options;
  if (!args.trust.empty()) {
    auto key = load_public_key(args.trust);
    if (!key) return failed(key.error());
    options.trust = *key;
  }
  if (!args.release.empty()) options.release_id = args.release;
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  std::function<std::string(const std::string&)> where;
  ReleaseVerifyReport result;
  if (remote) {
    std::string root;
    auto checked = remote(options, progress.sink(), root);
    progress.clear();
    if (!checked) return failed(checked.error());
    result = std::move(*checked);
    where = [root](const std::string& path) { return root + path; };
  } else {
    result = verify_release(args.dir, options, progress.sink());
    progress.clear();
    where = [dir = fs::path(args.dir)](const std::string& path) { return (dir / path).string(); };
  }
  VerifiedRelease shown{result.id, result.current, std::nullopt};
  // The key id shown is always that of the --trust key in options.trust.
  if (result.signature_ok) shown.signed_by = release::key_id_text(options.trust->key_id);
  // Links are shown only for the current release checked in a local directory.
  return print_verify_report(result.report, args.dir, args.json, result.current && !remote, where, &shown);
}

}  // namespace tools::cli
