// dat-shard prune: old releases removed, with the files only they reach.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "common/number.h"
#include "dist/inspect/release_ops.h"
#include "support/output.h"

namespace dist::cli {

namespace {

// Both printing paths of run_prune end here, so a failed stdout write returns stdout_failed's exit
// code instead of kExitOk.
int finish_output(std::string_view text) { return write_stdout(text) ? kExitOk : stdout_failed(); }

// keep is never filled by CLI11: add_prune binds --keep to a separate string, and its callback
// parses that string and sets keep on a copy before calling run_prune.
struct PruneArgs {
  std::string dir;
  uint32_t keep = 0;
  bool dry_run = false;
  bool json = false;
};

int run_prune(const PruneArgs& args) {
  PruneOptions options;
  options.keep = args.keep;
  options.dry_run = args.dry_run;
  // prune_distribution does all the removal; with dry_run set it only reports what it would
  // remove. Any error it returns becomes a failed exit carrying the error message.
  auto result = prune_distribution(args.dir, options);
  if (!result) return failed(result.error().message());
  if (args.json) {
    nlohmann::ordered_json doc;
    doc["dry_run"] = args.dry_run;
    doc["kept"] = result->kept;
    doc["removed_releases"] = result->removed_releases;
    doc["removed"] = result->removed;
    doc["files"] = result->files;
    doc["links"] = result->links;
    doc["bytes"] = result->bytes;
    // The replace error handler substitutes invalid UTF-8 in paths instead of throwing, so an odd
    // file name cannot stop the JSON from printing.
    return finish_output(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  std::string out;
  // Only a dry run lists the paths, one per line, before the summary line.
  if (args.dry_run) {
    for (const std::string& path : result->removed) out += path + "\n";
  }
  // Each count picks its own plural. For example, 1 removed release and 3 kept ones give "removed
  // 1 release, ... ; kept 3 releases".
  out += fmt::format("{} {} release{}, {} files, {} links, {} bytes; {} {} release{}\n",
                     args.dry_run ? "would remove" : "removed", result->removed_releases.size(),
                     result->removed_releases.size() == 1 ? "" : "s", result->files, result->links, result->bytes,
                     args.dry_run ? "would keep" : "kept", result->kept.size(), result->kept.size() == 1 ? "" : "s");
  return finish_output(out);
}

}  // namespace

Command add_prune(CLI::App& app) {
  // Both are shared_ptrs because CLI11 writes into them at parse time, while the returned callback
  // runs later. The callback's captures keep them alive after add_prune returns.
  auto args = std::make_shared<PruneArgs>();
  auto keep_text = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("prune", "remove old releases and the files only they reach");
  cmd->add_option("DIR", args->dir, "distribution directory");
  // --keep is taken as text so the callback can reject a bad value itself, with a usage error that
  // names the prune command.
  cmd->add_option("--keep", *keep_text, "releases to keep: the current one and N-1 newest others (N >= 1)")
      ->type_name("N");
  cmd->add_flag("--dry-run", args->dry_run, "list what would be removed (one path a line) and remove nothing");
  cmd->add_flag("--json", args->json, "print the result as one JSON object");
  cmd->footer(
      "prune and shard take the lock DIR/.dat-shard.lock; when another of them holds it, the command fails at once "
      "(it does not wait). Temporary files of killed runs are removed once older than an hour.");
  return {cmd, [args, keep_text] {
            // The cap is uint32_t max, so a larger count fails just like non-numeric text. "0"
            // parses, but the check below refuses it.
            const auto keep = common::parse_number(*keep_text, std::numeric_limits<uint32_t>::max());
            if (!keep || *keep < 1) {
              return usage_error(fmt::format("--keep: bad count '{}' (expected a number, at least 1)", *keep_text), "prune");
            }
            // The copy leaves the shared, as-parsed arguments unchanged.
            PruneArgs run_args = *args;
            run_args.keep = static_cast<uint32_t>(*keep);
            return run_prune(run_args);
          }};
}

}  // namespace dist::cli
