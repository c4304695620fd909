// dat-shard explain: the boot pack's records with the reason each is there,
// as text, JSON or a Graphviz graph.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.h"
#include "client/distribution.h"
#include "common/number.h"
#include "support/output.h"
#include "support/progress_line.h"
#include "support/options.h"
#include "dist/shard/bundle.h"
#include "dist/shard/options.h"
#include "dist/inspect/index.h"
#include "dist/inspect/remote.h"
#include "render/explain.h"

namespace dist::cli {

namespace {

namespace fs = std::filesystem;

// The subcommand pointer is kept so run_explain can ask which options were actually given.
// --spawn-landblock and --top are stored as text and parsed there, so a bad number gets this
// command's own message.
struct ExplainArgs {
  CLI::App* command = nullptr;
  InputArgs source;
  std::string dist;
  std::string spawn_text;
  std::string top_text;
  bool json = false;
  bool dot = false;
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;
};

int usage(const std::string& text) { return usage_error(text, "explain"); }

// --dist is one source; --input or --eor-portal is the other. --eor-cell and --eor-local alone do
// not choose a source, but they still conflict with --dist.
int run_explain(const ExplainArgs& args) {
  const CLI::App& cmd = *args.command;
  const bool from_dist = cmd.count("--dist") != 0;
  const bool from_bundle = cmd.count("--input") != 0 || cmd.count("--eor-portal") != 0;
  if (from_dist && (from_bundle || cmd.count("--eor-cell") != 0 || cmd.count("--eor-local") != 0)) {
    return usage("--dist cannot be combined with --input or the DAT options");
  }
  // Also reached when only --eor-cell or --eor-local is given.
  if (!from_dist && !from_bundle) return usage("--input, --eor-portal or --dist is required");

  // parse_number is bounded by the uint32 maximum, so the cast cannot lose bits. Without the
  // option, DatShardOptions' default landblock is used.
  uint32_t spawn = DatShardOptions{}.spawn_landblock;
  if (cmd.count("--spawn-landblock") != 0) {
    const auto parsed = common::parse_number(args.spawn_text, std::numeric_limits<uint32_t>::max());
    if (!parsed) return usage(fmt::format("--spawn-landblock: bad number '{}'", args.spawn_text));
    spawn = static_cast<uint32_t>(*parsed);
  }
  // Same bound as the landblock, so K fits in a size_t on any platform; without --top, 10 models
  // are listed.
  size_t top = 10;
  if (cmd.count("--top") != 0) {
    const auto parsed = common::parse_number(args.top_text, std::numeric_limits<uint32_t>::max());
    if (!parsed) return usage(fmt::format("--top: bad number '{}'", args.top_text));
    top = static_cast<size_t>(*parsed);
  }

  BootExplanation explanation;
  if (from_dist) {
    std::optional<std::string> note;
    // A URL yields an explanation together with an optional note. A directory instead reads the
    // dist index, explains it through a DistStore, and compares the result with the boot pack file
    // at dir/boot_url to produce the note.
    if (client::is_url(args.dist)) {
      auto remote = explain_remote_distribution(args.dist, spawn);
      if (!remote) {
        report_error(remote.error().message());
        return kExitFailed;
      }
      explanation = std::move(remote->explanation);
      note = std::move(remote->note);
    } else {
      auto index = read_dist_index(args.dist);
      if (!index) {
        report_error(index.error().message());
        return kExitFailed;
      }
      const DistStore store(*index);
      explanation = explain_boot_pack(store, spawn);
      note = boot_pack_disagreement(explanation, index->dir / index->boot_url);
    }
    // The note goes to stderr as "dat-shard: note: ..." and does not change the exit status.
    if (note) std::fprintf(stderr, "%s: note: %s\n", std::string(kProgramName).c_str(), note->c_str());
  } else {
    DatShardOptions options;
    fill_input(args.source, options);
    // The progress line is used only while the bundle is read, and it is cleared before any error
    // so the message does not share a line with it.
    ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
    options.progress = progress.sink();
    auto bundle = read_input_bundle(options);
    progress.clear();
    if (!bundle) {
      report_error(bundle.error().message());
      return kExitFailed;
    }
    const BundleStore store(bundle->records);
    explanation = explain_boot_pack(store, spawn);
  }

  const std::string out = args.json  ? explain_json(explanation, top)
                          : args.dot ? explain_dot(explanation)
                                     : explain_text(explanation, top);
  return write_stdout(out) ? kExitOk : stdout_failed();
}

}  // namespace

Command add_explain(CLI::App& app) {
  auto args = std::make_shared<ExplainArgs>();
  CLI::App* cmd = app.add_subcommand("explain", "why each record of the boot pack is there, and what it lost");
  args->command = cmd;
  add_input_options(*cmd, args->source);
  cmd->add_option("--dist", args->dist, "read the records of a distribution of either layout: a directory, or an http(s):// or file:// URL")
      ->type_name("DIR|URL");
  cmd->add_option("--spawn-landblock", args->spawn_text, "landblock the boot pack is built around (default 0xA9B4)")
      ->type_name("N");
  CLI::Option* json = cmd->add_flag("--json", args->json, "print one JSON object (docs/explain.md)");
  CLI::Option* dot = cmd->add_flag("--dot", args->dot, "print the keep graph for Graphviz");
  // Giving both flags is a CLI11 parse error, which cli.cpp turns into exit status 2.
  json->excludes(dot);
  cmd->add_option("--top", args->top_text, "how many of the heaviest placed models to list (default 10)")
      ->type_name("K");
  cmd->add_flag("-q,--quiet", args->quiet, "no progress display");
  add_progress_option(*cmd, args->progress);
  return {cmd, [args] { return run_explain(*args); }};
}

}  // namespace dist::cli
