/*
 * Registers CLI11 options that write into argument structs, then turns those structs into program
 * options. The add functions must run before parsing; fill_input, client_options and release_trust
 * read the results afterward. Number options accept decimal or 0x-prefixed hex through
 * parse_number.
 */
#include "support/options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <limits>

#include "common/budget.h"
#include "common/number.h"
#include "support/keys.h"

namespace dist::cli {

namespace fs = std::filesystem;
using common::parse_number;

// Returning an empty string accepts the text. The empty description keeps help from adding text
// for the check.
CLI::Validator u32_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_number(text, std::numeric_limits<uint32_t>::max())) return {};
        return fmt::format("bad number '{}' (expected decimal or 0x-prefixed hex, at most 0xFFFFFFFF)", text);
      },
      "");
}

void add_input_options(CLI::App& command, InputArgs& args) {
  // Keeps the command so that fill_input can ask which options were given, so the command must
  // outlive that call.
  args.command = &command;
  command.add_option("--input", args.input, "read the records from this packed archive (the DAT options are then ignored)")
      ->type_name("FILE.qra");
  command.add_option("--eor-portal", args.eor_portal, "canonical portal DAT (namespace eor/portal)")->type_name("FILE");
  command.add_option("--eor-cell", args.eor_cell, "canonical cell DAT (namespace eor/cell)")->type_name("FILE");
  command.add_option("--eor-local", args.eor_local, "canonical local DAT (namespace eor/local)")->type_name("FILE");
}

void fill_input(const InputArgs& args, DatShardOptions& options) {
  const CLI::App& command = *args.command;
  // Only options actually given replace the fields of `options`; the rest keep the values already
  // there.
  if (command.count("--input") != 0) options.input = fs::path(args.input);
  if (command.count("--eor-portal") != 0) options.eor_portal = fs::path(args.eor_portal);
  if (command.count("--eor-cell") != 0) options.eor_cell = fs::path(args.eor_cell);
  if (command.count("--eor-local") != 0) options.eor_local = fs::path(args.eor_local);
}

void add_jobs_option(CLI::App& command, unsigned& jobs) {
  // Accepts 1 to 1024; the empty description keeps the range out of the help text.
  command.add_option("-j,--jobs", jobs, "worker threads (default: one per available CPU; 1 runs on one thread)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u).description(""));
}

void add_max_memory_option(CLI::App& command, uint64_t& bytes) {
  // CLI11 runs the check before the callback, so parse_number has already accepted the text when
  // it is dereferenced here. Zero is refused.
  command
      .add_option_function<std::string>(
          "--max-memory", [&bytes](const std::string& text) { bytes = *parse_number(text); },
          std::string("bytes the run may hold of what its input asks for; a record that needs more ends the run "
                      "(default: ") +
              common::kDefaultMemoryBudgetRule + ")")
      ->type_name("BYTES")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (const auto n = parse_number(value); n && *n > 0) return {};
            return fmt::format("bad number '{}' (expected a byte count above 0, decimal or 0x-prefixed hex)", value);
          },
          ""));
}

void add_transfer_options(CLI::App& command, TransferArgs& args, bool mirrors) {
  // This --jobs counts transfers at once, 1 to 256, unlike the worker-thread option. --mirror
  // exists only when `mirrors` is set.
  command.add_option("--jobs", args.jobs, "transfers at once (default 8)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u).description(""));
  command.add_option("--timeout", args.timeout,
                     "seconds a transfer may make no progress, and the window over which it must average "
                     "1 KiB/s (default 30)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber.description(""));
  command.add_option("--ca-file", args.ca_file,
                     "certificate authorities (PEM) that https servers are checked against, instead of the system's")
      ->type_name("FILE");
  if (mirrors) {
    command.add_option("--mirror", args.mirrors, "fallback root, tried in order when the source fails (repeatable)")
        ->type_name("URL");
  }
}

client::Options client_options(const TransferArgs& args) {
  client::Options options;
  options.jobs = args.jobs;
  options.timeout_seconds = args.timeout;
  options.ca_file = args.ca_file;
  options.mirrors = args.mirrors;
  return options;
}

void add_release_options(CLI::App& command, ReleaseArgs& args) {
  command.add_option("--trust", args.trust,
                     "require release.json to be signed by this public key, then check every file against it")
      ->type_name("PUBKEY");
  command.add_option("--release", args.release, "read this kept release (releases/ID/) instead of the current one")
      ->type_name("ID");
}

std::expected<std::optional<client::ReleaseTrust>, std::string> release_trust(const ReleaseArgs& args) {
  // Returns no trust when neither option was given. Otherwise it returns a key, a release id or
  // both. A key file that fails to load gives its one-line error, which names the file.
  if (args.trust.empty() && args.release.empty()) return std::nullopt;
  client::ReleaseTrust trust;
  if (!args.trust.empty()) {
    auto key = load_public_key(args.trust);
    if (!key) return std::unexpected(key.error());
    trust.key = *key;
  }
  if (!args.release.empty()) trust.release_id = args.release;
  return trust;
}

}  // namespace dist::cli
