// dat-shard: the shard tool's command line. Argument parsing and error
// reporting live in cli*.cpp; the work is done by the shard library.
#include <csignal>

#include "cli.h"

int main(int argc, char** argv) {
  // A closed stdout shows up as EPIPE from the write, which the commands
  // handle, instead of a signal that kills the process mid-output.
  std::signal(SIGPIPE, SIG_IGN);
  return tools::cli::run(argc, argv);
}
