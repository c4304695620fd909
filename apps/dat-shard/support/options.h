#pragma once
// Option groups several subcommands of dat-shard share, each added to a
// subcommand with one call and turned into the library's options after the
// parse.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/distribution.h"
#include "client/release.h"
#include "dist/shard/options.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace dist::cli {

// A u32 as parse_number reads it; the message names the option.
CLI::Validator u32_number();

// --input FILE.qra | --eor-portal FILE [--eor-cell FILE] [--eor-local FILE]:
// where a bundle comes from. None is required by the parser: with neither
// --input nor --eor-portal the library itself reports
// "--eor-portal or --input required".
struct InputArgs {
  std::string input;
  std::string eor_portal;
  std::string eor_cell;
  std::string eor_local;
  const CLI::App* command = nullptr;  // to tell a given option from an empty one
};
void add_input_options(CLI::App& command, InputArgs& args);
// The options given, into the library's run options.
void fill_input(const InputArgs& args, DatShardOptions& options);

// -j/--jobs N: worker threads (0, the default: one per available CPU).
void add_jobs_option(CLI::App& command, unsigned& jobs);

// --max-memory BYTES: the memory budget of a shard or pack run (0: the default).
void add_max_memory_option(CLI::App& command, uint64_t& bytes);

// --jobs, --timeout, --ca-file and --mirror of the commands that read over HTTP(S).
struct TransferArgs {
  unsigned jobs = 8;
  double timeout = 30;
  std::vector<std::string> mirrors;
  std::string ca_file = {};
};
void add_transfer_options(CLI::App& command, TransferArgs& args, bool mirrors);
client::Options client_options(const TransferArgs& args);

// --trust PUBKEY and --release ID of the commands that read a release.
struct ReleaseArgs {
  std::string trust;
  std::string release;
};
void add_release_options(CLI::App& command, ReleaseArgs& args);
// The release the options ask for, when they ask for one (the public key
// read); a one-line error naming the key file otherwise.
std::expected<std::optional<client::ReleaseTrust>, std::string> release_trust(const ReleaseArgs& args);

}  // namespace dist::cli
