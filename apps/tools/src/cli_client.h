#pragma once
// The client subcommands of dat-shard: `fetch` and `mirror`, and `verify`
// of a URL. cli.cpp registers them with add_client_commands and runs the
// chosen one with run_client_command.
#include <optional>
#include <string>
#include <vector>

#include "cli_commands.h"

namespace CLI {
class App;
}

namespace tools::cli {

// Transfer options the three share.
struct TransferArgs {
  unsigned jobs = 8;
  double timeout = 30;
  std::vector<std::string> mirrors;
};

// --trust and --release, as fetch and mirror take them.
struct ReleaseArgs {
  std::string trust;    // public key file the release record must be signed by
  std::string release;  // id of a kept release to read instead of the current one
};

struct FetchArgs {
  std::string source;
  std::vector<std::string> keys;
  std::string out_dir;
  std::string out_file;
  std::string cache;
  bool json = false;
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;  // Auto shows nothing for one key
  TransferArgs transfer;
  ReleaseArgs release;
};

struct MirrorArgs {
  std::string source;
  std::string out_dir;
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;
  TransferArgs transfer;
  ReleaseArgs release;
  bool all_releases = false;
};

struct ClientCommands {
  CLI::App* fetch = nullptr;
  CLI::App* mirror = nullptr;
  FetchArgs fetch_args;
  MirrorArgs mirror_args;
  std::vector<std::string> verify_mirrors;
};

// Adds `fetch` and `mirror` to `app`, and the transfer options to `verify`.
void add_client_commands(CLI::App& app, CLI::App& verify, VerifyArgs& verify_args, ClientCommands& commands);

// The exit status of `fetch` or `mirror` when one was chosen.
std::optional<int> run_client_command(const ClientCommands& commands);

// True for an http:// or https:// URL: `verify` then reads over HTTP.
bool is_url(const std::string& source);
int run_verify_url(const VerifyArgs& args, const std::vector<std::string>& mirrors);

}  // namespace tools::cli
