// dat-shard pack: a bundle written as one packed archive.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "commands/command.h"
#include "common/budget.h"
#include "dist/shard/pack.h"
#include "support/options.h"
#include "support/output.h"
#include "support/progress_line.h"

namespace dist::cli {

namespace {

// jobs is passed to the options as given; max_memory of 0 selects the default budget.
struct PackArgs {
  InputArgs source;
  std::string out;
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;
  unsigned jobs = 0;
  uint64_t max_memory = 0;  // 0: the default budget
};

// The budget is a local whose address goes into the options, so it lives for the whole
// pack_archive call.
int run(const PackArgs& args) {
  DatShardOptions options;
  fill_input(args.source, options);
  options.jobs = args.jobs;
  // For example, --max-memory 0 and no option at all both give default_memory_budget().
  common::MemoryBudget budget(args.max_memory != 0 ? args.max_memory : common::default_memory_budget());
  options.memory_budget = &budget;
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  options.progress = progress.sink();
  auto packed = pack_archive(options, args.out);
  progress.clear();
  if (!packed) return failed(packed.error().message());
  // When the packer reports no byte count, the summary line leaves out the size.
  const std::string line = packed->bytes
                               ? fmt::format("packed {} records into {} ({} bytes)\n", packed->records, args.out, *packed->bytes)
                               : fmt::format("packed {} records into {}\n", packed->records, args.out);
  return write_stdout(line) ? kExitOk : stdout_failed();
}

}  // namespace

// --out is required through first_missing in cli.cpp; the input options are shared with shard and
// explain through add_input_options.
Command add_pack(CLI::App& app) {
  auto args = std::make_shared<PackArgs>();
  CLI::App* cmd = app.add_subcommand("pack", "write a bundle as one packed archive");
  cmd->add_option("--out", args->out, "archive to write (created or truncated)")->type_name("FILE.qra");
  add_input_options(*cmd, args->source);
  cmd->add_flag("-q,--quiet", args->quiet, "no progress display");
  add_progress_option(*cmd, args->progress);
  add_jobs_option(*cmd, args->jobs);
  add_max_memory_option(*cmd, args->max_memory);
  return {cmd, [args] { return run(*args); }};
}

}  // namespace dist::cli
