#pragma once
// The subcommands of dat-shard, each taking its already parsed arguments and
// returning the process exit status. Parsing is cli.cpp's job.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli_support.h"
#include "verify.h"

namespace tools::cli {

// Where a bundle comes from: a packed archive, or canonical DATs.
struct InputArgs {
  std::optional<std::string> input;
  std::optional<std::string> eor_portal;
  std::optional<std::string> eor_cell;
  std::optional<std::string> eor_local;
};

struct ShardArgs {
  InputArgs source;
  std::string out_dir;
  bool flat = false;  // --layout flat; the catalog layout otherwise
  uint32_t spawn_landblock = 0xA9B4;
  bool json = false;
  bool quiet = false;  // the same as progress None
  ProgressMode progress = ProgressMode::Auto;
  bool stats = false;  // per-phase wall times on stderr
  unsigned jobs = 0;   // worker threads; 0: one per available CPU
  std::string sign_key;  // --sign-key: secret key file the release records are signed with
  uint64_t max_memory = 0;  // --max-memory; 0: the default budget
};

struct VerifyArgs {
  std::string dir;  // a directory, or an http(s):// URL
  bool json = false;
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;
  unsigned jobs = 8;    // URL: transfers at once
  double timeout = 30;  // URL: seconds without progress before a transfer fails
  std::string trust;    // --trust: public key file the release record must be signed by
  std::string release;  // --release: id of a kept release to check instead of the current one
};

struct PackArgs {
  InputArgs source;
  std::string out;
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;
  unsigned jobs = 0;
  uint64_t max_memory = 0;  // --max-memory; 0: the default budget
};

int run_shard(const ShardArgs& args);
int run_verify(const VerifyArgs& args);
// The release a verify --trust/--release run checked, as its report shows it.
struct VerifiedRelease {
  std::string id;  // empty when no release record was read
  bool current = false;
  std::optional<std::string> signed_by;  // the key id, when the signature was checked
};
// Prints a verification report the way `verify` does: the summary line, the
// JSON object, or one line per problem with its path shown through `where`;
// returns the exit status. `shown` names the distribution; `release`, when
// given, is named in the summary line and the JSON object.
int print_verify_report(const VerifyReport& report, const std::string& shown, bool json, bool show_links,
                        const std::function<std::string(const std::string&)>& where,
                        const VerifiedRelease* release = nullptr);
int run_pack(const PackArgs& args);
int run_ls(const std::string& file);
int run_cat(const std::string& file, const std::string& key);

}  // namespace tools::cli
