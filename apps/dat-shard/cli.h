#pragma once
// The dat-shard command line (README's "Command line" section lists it):
// every subcommand is a file of commands/ that calls libs/dist and renders
// the result. A failure prints one line "dat-shard: error: <text>" on
// stderr. Exit status: 0 success, 1 the operation failed, 2 the command line
// was wrong (with a usage hint).
namespace dist::cli {

int run(int argc, char** argv);

}  // namespace dist::cli
