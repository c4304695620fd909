#pragma once
// The subcommands of dat-shard. Each file of commands/ adds one subcommand
// (or a few small ones) to the app: its options, stored in state the returned
// `run` owns, and `run`, called after a successful parse when it was chosen,
// which calls the library, renders the result and returns the exit status.
#include <functional>

namespace CLI {
class App;
}

namespace dist::cli {

struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

Command add_shard(CLI::App& app);    // shard.cpp
Command add_verify(CLI::App& app);   // verify.cpp: a folder or URL, --trust/--release
Command add_pack(CLI::App& app);     // pack.cpp
Command add_ls(CLI::App& app);       // archive.cpp
Command add_cat(CLI::App& app);      // archive.cpp
Command add_explain(CLI::App& app);  // explain.cpp
Command add_info(CLI::App& app);     // info.cpp
Command add_fetch(CLI::App& app);    // fetch.cpp
Command add_mirror(CLI::App& app);   // mirror.cpp
Command add_keygen(CLI::App& app);   // keygen.cpp
Command add_diff(CLI::App& app);     // diff.cpp
Command add_prune(CLI::App& app);    // prune.cpp
Command add_report(CLI::App& app);   // report.cpp

}  // namespace dist::cli
