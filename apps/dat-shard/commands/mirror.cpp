// dat-shard mirror: a whole distribution copied into a folder, verified.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "dist/maintain/mirror.h"
#include "support/options.h"
#include "support/output.h"
#include "support/progress_line.h"
#include "support/source.h"

namespace dist::cli {

namespace {

// all_releases widens what collect_releases gathers; the remaining fields configure the source and
// the display.
struct MirrorArgs {
  std::string source;
  std::string out_dir;
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;
  TransferArgs transfer;
  ReleaseArgs release;
  bool all_releases = false;
};

// Opens the source, then collects its releases. It uses the trust that open_source returned, or a
// default ReleaseTrust when there was none. Both results then go to mirror_distribution, together
// with the progress sink.
int run_mirror(const MirrorArgs& args) {
  const client::Options options = client_options(args.transfer);
  auto source = open_source(args.source, options, args.release);
  if (!source) return failed(source.error());
  client::Distribution& dist = source->dist;
  auto releases = collect_releases(args.source, options, source->trust.value_or(client::ReleaseTrust{}), args.all_releases);
  if (!releases) {
    report_error(releases.error().to_string());
    return kExitFailed;
  }
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  auto summary = mirror_distribution(dist, args.out_dir, progress.sink(), &*releases);
  progress.clear();
  if (!summary) {
    // A failed mirror may carry several errors; each is printed on its own line.
    for (const std::string& error : summary.error()) report_error(error);
    return kExitFailed;
  }
  std::string links;
  // The link count appears only for the catalog layout.
  if (std::string_view(summary->layout) == "catalog") links = fmt::format(", {} links", summary->links);
  std::string kept;
  // The release part is left out when no release was kept. Three releases print ", 3 releases (ID
  // current)"; one prints "1 release", with the current id taken from the release pointer's
  // record.
  if (summary->releases > 0) {
    kept = fmt::format(", {} release{} ({} current)", summary->releases, summary->releases == 1 ? "" : "s",
                       releases->pointer->record.id);
  }
  // For example: "ok: out: flat layout, 120 files (40 fetched, 5000 bytes)".
  const std::string line = fmt::format("ok: {}: {} layout, {} files ({} fetched, {} bytes){}{}\n", args.out_dir,
                                       summary->layout, summary->files, summary->fetched, summary->bytes, links, kept);
  if (!write_stdout(line)) {
    report_error("write to stdout failed");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

// SOURCE and --out-dir are required through first_missing in cli.cpp.
Command add_mirror(CLI::App& app) {
  auto args = std::make_shared<MirrorArgs>();
  MirrorArgs& m = *args;
  CLI::App* cmd = app.add_subcommand("mirror", "copy a whole distribution into a directory, verified");
  cmd->add_option("SOURCE", m.source, "distribution root: http(s):// or file:// URL, or a directory");
  cmd->add_option("--out-dir", m.out_dir, "directory to write (created if missing)")->type_name("DIR");
  cmd->add_flag("-q,--quiet", m.quiet, "no progress display");
  add_progress_option(*cmd, m.progress);
  add_transfer_options(*cmd, m.transfer, true);
  add_release_options(*cmd, m.release);
  cmd->add_flag("--all-releases", m.all_releases,
                            "also copy every older release the source keeps, with the shards only they reach");

  return {cmd, [args] { return run_mirror(*args); }};
}

}  // namespace dist::cli
