// dat-shard diff: what changed between two releases, and what a client must download.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "dist/inspect/release_ops.h"
#include "dist/inspect/remote.h"
#include "render/diff.h"
#include "support/output.h"

namespace dist::cli {

namespace {

// Exit 0 when the whole text reached stdout; otherwise whatever stdout_failed reports.
int finish_output(std::string_view text) { return write_stdout(text) ? kExitOk : stdout_failed(); }

// Filled by CLI11 during the parse and read by run_diff only after it.
struct DiffArgs {
  std::string old_operand;
  std::string new_operand;
  bool json = false;
  bool keys = false;
};

// Opens OLD before NEW and stops at the first that cannot be opened, so only one error line is
// printed. The diff is computed once and then rendered as JSON or as the text report below.
int run_diff(const DiffArgs& args) {
  auto old_view = open_diff_operand(args.old_operand);
  if (!old_view) return failed(old_view.error().message());
  auto new_view = open_diff_operand(args.new_operand);
  if (!new_view) return failed(new_view.error().message());
  const ReleaseDiff diff = diff_releases(*old_view, *new_view);

  // The JSON renderer gets `keys` itself and builds no text report.
  if (args.json) return finish_output(diff_json(*old_view, *new_view, diff, args.keys));

  std::string out;
  // One header line per release, old first, showing its id, layout and generation time.
  for (const auto& [label, v] : {std::pair<const char*, const ReleaseView*>{"old", &*old_view}, {"new", &*new_view}}) {
    out += fmt::format("{}: {} ({} layout, generated {})\n", label, v->id, v->flat ? "flat" : "catalog", v->generated_at);
  }
  // The first column is at least 9 wide, the length of "namespace", and is widened to the longest
  // namespace name. For example, "eor/portal" (10 characters) makes every row 10 wide, so the
  // counts line up.
  size_t width = 9;
  for (const auto& [ns, c] : diff.namespaces) width = std::max(width, ns.size());
  out += fmt::format("{:<{}}  {:>9}  {:>9}  {:>9}  {:>9}\n", "namespace", width, "added", "removed", "changed", "unchanged");
  for (const auto& [ns, c] : diff.namespaces) {
    out += fmt::format("{:<{}}  {:>9}  {:>9}  {:>9}  {:>9}\n", ns, width, c.added, c.removed, c.changed, c.unchanged);
  }
  out += fmt::format("download: {} files, {} bytes\n", diff.download_files, diff.download_bytes);
  // A changed boot pack shows both sizes; an unchanged one shows only the new size.
  out += diff.boot_changed ? fmt::format("boot pack: changed, {} -> {} bytes\n", diff.old_boot_size, diff.new_boot_size)
                           : fmt::format("boot pack: unchanged, {} bytes\n", diff.new_boot_size);
  if (args.keys) {
    // One list in ascending key order, each key marked with what happened to it.
    std::vector<std::pair<std::string_view, char>> keys;
    for (const auto& k : diff.added) keys.emplace_back(k, '+');
    for (const auto& k : diff.removed) keys.emplace_back(k, '-');
    for (const auto& k : diff.changed) keys.emplace_back(k, '~');
    // Pairs sort by key first, then by mark. A key that appears in more than one list prints once
    // per list, ordered '+' < '-' < '~'. The string_views point into `diff`, which lives until the
    // function returns.
    std::sort(keys.begin(), keys.end());
    for (const auto& [key, mark] : keys) out += fmt::format("{} {}\n", mark, key);
  }
  return finish_output(out);
}

}  // namespace

// OLD and NEW are checked as required by first_missing in cli.cpp, not here.
Command add_diff(CLI::App& app) {
  auto args = std::make_shared<DiffArgs>();
  CLI::App* cmd = app.add_subcommand("diff", "what changed between two releases, and what a client must download");
  cmd->add_option("OLD", args->old_operand, "distribution folder or URL (its current release), or DIR/releases/ID, URL/releases/ID");
  cmd->add_option("NEW", args->new_operand, "distribution folder or URL (its current release), or DIR/releases/ID, URL/releases/ID");
  cmd->add_flag("--json", args->json, "print one JSON object");
  cmd->add_flag("--keys", args->keys, "also list every added (+), removed (-) and changed (~) shard key");
  return {cmd, [args] { return run_diff(*args); }};
}

}  // namespace dist::cli
