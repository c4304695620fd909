// dat-shard: the command line over libs/dist (cli.cpp parses, commands/ run).
#include <csignal>

#include "cli.h"

int main(int argc, char** argv) {
  // A closed stdout shows up as EPIPE from the write, which the commands
  // handle, instead of a signal that kills the process mid-output.
  std::signal(SIGPIPE, SIG_IGN);
  return dist::cli::run(argc, argv);
}
