// Argument parsing of dat-shard (CLI11) and the mapping of parse failures to
// exit status 2. The subcommands themselves are in cli_commands.cpp.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <string_view>
#include <vector>
#include <string>

#include "cli_client.h"
#include "cli_commands.h"
#include "cli_explain.h"
#include "cli_release.h"
#include "cli_report.h"
#include "common/budget.h"
#include "cli_support.h"

namespace tools::cli {

namespace {

constexpr const char* kVersion = TOOLKIT_VERSION;

// Accepts what parse_number accepts for a u32; the message becomes
// "<option>: <message>" in CLI11's error.
CLI::Validator u32_number() {
  // CLI11 treats an empty returned string as valid and any other string as the message. The empty
  // second argument gives the validator no description, so none appears in the help.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The upper bound makes parse_number reject values above 0xFFFFFFFF, so the later
        // unchecked parse at 720 fits in a uint32_t.
        if (parse_number(text, std::numeric_limits<uint32_t>::max())) return {};
        return fmt::format("bad number '{}' (expected decimal or 0x-prefixed hex, at most 0xFFFFFFFF)", text);
      },
      "");
}

// The same four strings are bound for both shard and pack. Only one subcommand runs per
// invocation, and fill_input later copies just the options given to it.
void add_input_options(CLI::App& sub, std::string& input, std::string& portal,
                       std::string& cell, std::string& local) {
  // None of these is marked required: with neither --input nor --eor-portal the
  // shard library itself reports "--eor-portal or --input required".
  sub.add_option("--input", input, "read the records from this packed archive (the DAT options are then ignored)")
      ->type_name("FILE.qra");
  sub.add_option("--eor-portal", portal, "canonical portal DAT (namespace eor/portal)")->type_name("FILE");
  sub.add_option("--eor-cell", cell, "canonical cell DAT (namespace eor/cell)")->type_name("FILE");
  sub.add_option("--eor-local", local, "canonical local DAT (namespace eor/local)")->type_name("FILE");
}

void add_jobs_option(CLI::App& sub, unsigned& jobs) {
  // Range(1, 1024) rejects 0 and anything above 1024; its empty description keeps the range text
  // out of the help.
  sub.add_option("-j,--jobs", jobs, "worker threads (default: one per available CPU; 1 runs on one thread)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u).description(""));
}

void fill_input(const CLI::App& sub, InputArgs& source, const std::string& input, const std::string& portal,
                const std::string& cell, const std::string& local) {
  // Only options actually given on the chosen subcommand are copied, so fields of `source` for
  // absent options keep their prior values instead of an empty string.
  if (sub.count("--input") != 0) source.input = input;
  if (sub.count("--eor-portal") != 0) source.eor_portal = portal;
  if (sub.count("--eor-cell") != 0) source.eor_cell = cell;
  if (sub.count("--eor-local") != 0) source.eor_local = local;
}

// The subcommand whose usage the hint should name: the deepest one parsed so far.
std::string hint_command(const CLI::App& app) {
  std::string name;
  // Joins with spaces the names of the subcommands parsed under `app`, e.g. "shard". The result is
  // empty when none has been parsed yet.
  for (const CLI::App* sub : app.get_subcommands()) name += (name.empty() ? "" : " ") + sub->get_name();
  return name;
}

// --max-memory: bytes, decimal or 0x-prefixed hex, more than 0.
void add_max_memory_option(CLI::App& sub, std::string& text) {
  sub.add_option("--max-memory", text,
                 std::string("bytes the run may hold of what its input asks for; a record that needs more ends the "
                             "run (default: ") +
                     common::kDefaultMemoryBudgetRule + ")")
      ->type_name("BYTES")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // A byte count of 0 is rejected along with unparsable text; run_command dereferences
            // the parse result unchecked on that basis.
            if (const auto n = parse_number(value); n && *n > 0) return {};
            return fmt::format("bad number '{}' (expected a byte count above 0, decimal or 0x-prefixed hex)", value);
          },
          ""));
}

// The first required argument of the chosen subcommand that was not given.
std::string first_missing(const CLI::App& app) {
  // Positional names (e.g. "DIR") and option names are both looked up through count. The vector
  // order decides which one is reported: `mirror` with neither argument reports "SOURCE". Commands
  // absent from the table, such as explain, never report a missing argument.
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
      // Returns at the first missing name, so the user sees one missing argument per run.
      if (sub->count(name) == 0) return name;
    }
  }
  return {};
}

}  // namespace

namespace {
// Declared ahead so that run can wrap it in the bad_alloc handler above its definition.
int run_command(int argc, char** argv);
}  // namespace

int run(int argc, char** argv) {
  // An allocation that fails outside the memory budget ends the command with
  // one line, like any other failure, instead of an abort.
  try {
    return run_command(argc, argv);
  } catch (const std::bad_alloc&) {
    // The failure becomes one error line and the generic failure status, with the same shape as
    // other command failures.
    report_error("out of memory: an allocation failed (a lower --max-memory keeps shard and pack within a budget)");
    return kExitFailed;
  }
}

namespace {

int run_command(int argc, char** argv) {
  CLI::App app{"Repackages game resource records into a static distribution directory.", std::string(kProgramName)};
  app.set_version_flag("--version", fmt::format("{} {}", kProgramName, kVersion), "print the version and exit");
  // Exactly one subcommand must be given, which is why the dispatch below ends in an unreachable
  // return.
  app.require_subcommand(1);
  app.footer("Numbers are decimal or 0x-prefixed hex. 'dat-shard COMMAND --help' describes a command.");

  std::string input;
  std::string portal;
  std::string cell;
  std::string local;
  std::string spawn_text;

  ShardArgs shard;
  // Defaults to catalog; CLI11 accepts only flat or catalog here, and the choice is turned into
  // shard.flat after parsing.
  std::string layout = "catalog";
  CLI::App* shard_cmd = app.add_subcommand("shard", "write a distribution directory (catalog or flat layout)");
  add_input_options(*shard_cmd, input, portal, cell, local);
  shard_cmd->add_option("--out-dir", shard.out_dir, "root of the distribution to write (created if missing)")
      ->type_name("DIR");
  shard_cmd->add_option("--layout", layout, "output layout (default catalog)")
      ->type_name("flat|catalog")
      ->check(CLI::IsMember({"flat", "catalog"}).description(""));
  // Kept as text and checked by u32_number; an empty string after parsing means the option was
  // absent, which leaves shard.spawn_landblock as it was.
  shard_cmd->add_option("--spawn-landblock", spawn_text, "landblock the boot pack is built around (default 0xA9B4)")
      ->type_name("N")
      ->check(u32_number());
  shard_cmd->add_flag("--json", shard.json, "print the summary as one JSON object");
  shard_cmd->add_flag("-q,--quiet", shard.quiet, "no progress display");
  add_progress_option(*shard_cmd, shard.progress);
  shard_cmd->add_flag("--stats", shard.stats, "print the wall time of each phase to stderr when done");
  add_jobs_option(*shard_cmd, shard.jobs);
  shard_cmd->add_option("--sign-key", shard.sign_key, "sign the release records with this secret key (dat-shard keygen)")
      ->type_name("FILE");
  shard_cmd->footer("Every run writes a release record (releases/<id>/, release.json); SOURCE_DATE_EPOCH, when set, "
                    "is the time of the run. shard and prune take the lock DIR/.dat-shard.lock; when another of them "
                    "holds it, the command fails at once (it does not wait).");
  // One string serves both shard and pack; it is parsed once after parsing and copied into both
  // argument structs.
  std::string max_memory;
  add_max_memory_option(*shard_cmd, max_memory);

  VerifyArgs verify;
  CLI::App* verify_cmd = app.add_subcommand("verify", "check a distribution directory of either layout");
  verify_cmd->add_option("DIR", verify.dir, "distribution directory (holds manifest.json)");
  verify_cmd->add_flag("--json", verify.json, "print the report as one JSON object");
  verify_cmd->add_flag("-q,--quiet", verify.quiet, "no progress display");
  add_progress_option(*verify_cmd, verify.progress);
  verify_cmd->add_option("--trust", verify.trust, "require release.json to be signed by this public key")
      ->type_name("PUBKEY");
  verify_cmd->add_option("--release", verify.release, "check this kept release instead of the current one")
      ->type_name("ID");

  PackArgs pack;
  CLI::App* pack_cmd = app.add_subcommand("pack", "write a bundle as one packed archive");
  pack_cmd->add_option("--out", pack.out, "archive to write (created or truncated)")->type_name("FILE.qra");
  add_input_options(*pack_cmd, input, portal, cell, local);
  pack_cmd->add_flag("-q,--quiet", pack.quiet, "no progress display");
  add_progress_option(*pack_cmd, pack.progress);
  add_jobs_option(*pack_cmd, pack.jobs);
  add_max_memory_option(*pack_cmd, max_memory);

  std::string ls_file;
  CLI::App* ls_cmd = app.add_subcommand(
      "ls", "list a packed archive's index: shard key, size, comp_size, flags (tab-separated)");
  ls_cmd->add_option("FILE", ls_file, "packed archive")->type_name("FILE.qra");

  std::string cat_file;
  std::string cat_key;
  CLI::App* cat_cmd = app.add_subcommand("cat", "write one record of a packed archive to stdout, byte for byte");
  cat_cmd->add_option("FILE", cat_file, "packed archive")->type_name("FILE.qra");
  cat_cmd->add_option("KEY", cat_key, "shard key of the record, e.g. eor/portal:0x0E000002");

  // These helpers register their subcommands now and return handles whose run is called only if
  // their command was the one parsed.
  const RegisteredCommand explain_cmd = add_explain_command(app);
  const RegisteredCommand info_cmd = add_info_command(app);
  ClientCommands client_cmds;
  add_client_commands(app, *verify_cmd, verify, client_cmds);
  const ReleaseCommands release_commands(app);
  const RegisteredCommand report_cmd = add_report_command(app);

  // CLI11 would call an unknown first word "not expected" or ask for a
  // subcommand; name it as the unknown command it is.
  static const std::set<std::string_view> kCommands = {"shard", "verify", "pack",  "ls",     "cat",    "explain",
                                                       "info",  "fetch",  "mirror", "keygen", "diff", "prune", "report"};
  // Runs before CLI11 parses, so a misspelled first word such as "shrad" gets a clear
  // unknown-command error. A first word starting with '-', such as --version, skips this check.
  if (argc > 1 && argv[1][0] != '-' && !kCommands.contains(argv[1])) {
    return usage_error(fmt::format("unknown command '{}' (expected shard, verify, pack, ls, cat, explain, info, fetch, "
                                   "mirror, keygen, diff, prune or report)",
                                   argv[1]),
                       "");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help, all-help and version requests are exceptions in CLI11; app.exit prints the text and
    // returns the exit status.
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    // The hint names the subcommand parsed so far, so the usage message can point at that
    // command's help.
    return usage_error(e.what(), hint_command(app));
  }

  // Required arguments are checked here rather than by CLI11, so that an
  // unknown flag is reported as such even when a required one is missing too.
  if (const std::string missing = first_missing(app); !missing.empty()) {
    return usage_error(missing + " is required", hint_command(app));
  }

  // Dereferences without a check because the --max-memory validator already accepted the text as a
  // number above 0.
  if (!max_memory.empty()) shard.max_memory = pack.max_memory = *parse_number(max_memory);
  // A CLI11 subcommand tests true only when it was parsed. The checks below therefore pick the one
  // subcommand given, in this order.
  if (*shard_cmd) {
    fill_input(*shard_cmd, shard.source, input, portal, cell, local);
    shard.flat = layout == "flat";
    if (!spawn_text.empty()) {
      // The cast cannot truncate: u32_number and this upper bound both limit the value to
      // 0xFFFFFFFF.
      shard.spawn_landblock = static_cast<uint32_t>(*parse_number(spawn_text, std::numeric_limits<uint32_t>::max()));
    }
    return run_shard(shard);
  }
  // The client commands are tried first; an empty result means none of them was the chosen
  // command.
  if (auto status = run_client_command(client_cmds)) return *status;
  // A verify whose DIR is a URL goes to the remote path and takes the mirror list gathered by the
  // client commands.
  if (*verify_cmd && is_url(verify.dir)) return run_verify_url(verify, client_cmds.verify_mirrors);
  if (*verify_cmd) return run_verify(verify);
  if (*pack_cmd) {
    fill_input(*pack_cmd, pack.source, input, portal, cell, local);
    return run_pack(pack);
  }
  if (*ls_cmd) return run_ls(ls_file);
  if (*cat_cmd) return run_cat(cat_file, cat_key);
  if (*explain_cmd.command) return explain_cmd.run();
  if (*info_cmd.command) return info_cmd.run();
  if (*report_cmd.command) return report_cmd.run();
  if (const auto status = release_commands.run()) return *status;
  return kExitUsage;  // unreachable: exactly one subcommand is required
}

}  // namespace

}  // namespace tools::cli
