#pragma once
// Subcommands that register themselves on the command line: each adds its
// options to the app and hands back what to run when it was chosen.
#include <functional>

namespace CLI {
class App;
}

namespace tools::cli {

struct RegisteredCommand {
  CLI::App* command = nullptr;
  std::function<int()> run;  // called after a successful parse when `command` was chosen
};

// dat-shard explain: why each record of the boot pack is there (cli_explain.cpp).
RegisteredCommand add_explain_command(CLI::App& app);
// dat-shard info: one screen about a distribution (cli_info.cpp).
RegisteredCommand add_info_command(CLI::App& app);

}  // namespace tools::cli
