// dat-shard info: one screen about a distribution, in a directory or at a URL.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "commands/command.h"
#include "client/distribution.h"
#include "support/output.h"
#include "render/info.h"
#include "dist/inspect/remote.h"

namespace dist::cli {

namespace {

// The operand is kept as given; it may be a directory or a URL.
struct InfoArgs {
  std::string dir;
  bool json = false;
};

// is_url chooses between describing a remote distribution and describing a local one. Both give
// the same info type, rendered as JSON or as text that echoes the operand.
int run_info(const InfoArgs& args) {
  auto info = client::is_url(args.dir) ? describe_remote_distribution(args.dir) : describe_distribution(args.dir);
  if (!info) {
    report_error(info.error().message());
    return kExitFailed;
  }
  const std::string out = args.json ? info_json(*info) : info_text(*info, args.dir);
  return write_stdout(out) ? kExitOk : stdout_failed();
}

}  // namespace

// DIR is required through first_missing in cli.cpp.
Command add_info(CLI::App& app) {
  auto args = std::make_shared<InfoArgs>();
  CLI::App* cmd = app.add_subcommand("info", "one screen about a distribution: layout, release, records, boot pack");
  cmd->add_option("DIR", args->dir, "distribution directory (holds manifest.json), or its http(s):// or file:// URL")->type_name("DIR|URL");
  cmd->add_flag("--json", args->json, "print one JSON object");
  return {cmd, [args] { return run_info(*args); }};
}

}  // namespace dist::cli
