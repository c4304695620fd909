// The dat-shard command line: the table of subcommands (commands/), the
// parse (CLI11), and the mapping of parse failures to exit status 2.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "support/output.h"

namespace dist::cli {

namespace {

constexpr const char* kVersion = TOOLKIT_VERSION;

// Every subcommand, in the order --help lists them.
constexpr Command (*kCommands[])(CLI::App&) = {
    add_shard, add_verify, add_pack,   add_ls,     add_cat,  add_explain, add_info,
    add_fetch, add_mirror, add_keygen, add_diff, add_prune, add_report,
};

// The subcommand whose usage the hint should name: the deepest one parsed so far.
std::string hint_command(const CLI::App& app) {
  std::string name;
  for (const CLI::App* sub : app.get_subcommands()) name += (name.empty() ? "" : " ") + sub->get_name();
  return name;
}

// The first required argument of the chosen subcommand that was not given.
// Required arguments are checked here rather than by CLI11, so that an
// unknown flag is reported as such even when a required one is missing too.
std::string first_missing(const CLI::App& app) {
  static const std::map<std::string, std::vector<std::string>> kRequired = {
      {"shard", {"--out-dir"}}, {"verify", {"DIR"}}, {"pack", {"--out"}}, {"ls", {"FILE"}}, {"cat", {"FILE", "KEY"}},
      {"info", {"DIR"}},
      {"fetch", {"SOURCE", "KEY"}}, {"mirror", {"SOURCE", "--out-dir"}},
      {"keygen", {"--secret-key", "--public-key"}}, {"diff", {"OLD", "NEW"}}, {"prune", {"DIR", "--keep"}},
      {"report", {"SOURCE", "--out"}},
  };
  for (const CLI::App* sub : app.get_subcommands()) {
    const auto it = kRequired.find(sub->get_name());
    if (it == kRequired.end()) continue;
    for (const std::string& name : it->second) {
      if (sub->count(name) == 0) return name;
    }
  }
  return {};
}

int run_command(int argc, char** argv) {
  CLI::App app{"Repackages game resource records into a static distribution directory.", std::string(kProgramName)};
  app.set_version_flag("--version", fmt::format("{} {}", kProgramName, kVersion), "print the version and exit");
  app.require_subcommand(1);
  app.footer("Numbers are decimal or 0x-prefixed hex. 'dat-shard COMMAND --help' describes a command.");

  std::vector<Command> commands;
  for (const auto add : kCommands) commands.push_back(add(app));

  // CLI11 would call an unknown first word "not expected" or ask for a
  // subcommand; name it as the unknown command it is.
  const auto known = [&commands](std::string_view word) {
    for (const Command& command : commands) {
      if (command.app->get_name() == word) return true;
    }
    return false;
  };
  if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
    std::string names;
    for (size_t i = 0; i < commands.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i].app->get_name();
    }
    return usage_error(fmt::format("unknown command '{}' (expected {})", argv[1], names), "");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what(), hint_command(app));
  }
  if (const std::string missing = first_missing(app); !missing.empty()) {
    return usage_error(missing + " is required", hint_command(app));
  }
  for (const Command& command : commands) {
    if (*command.app) return command.run();
  }
  return kExitUsage;  // unreachable: exactly one subcommand is required
}

}  // namespace

int run(int argc, char** argv) {
  // An allocation that fails outside the memory budget ends the command with
  // one line, like any other failure, instead of an abort.
  try {
    return run_command(argc, argv);
  } catch (const std::bad_alloc&) {
    report_error("out of memory: an allocation failed (a lower --max-memory keeps shard and pack within a budget)");
    return kExitFailed;
  }
}

}  // namespace dist::cli
