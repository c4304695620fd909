// dat-shard ls and cat: a packed archive's index, and one record of it.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "commands/command.h"
#include "dat/archive.h"
#include "manifest/manifest.h"
#include "support/output.h"

namespace dist::cli {

namespace {

// Opens the archive, reads its whole index, then writes one line per entry: shard key, size,
// comp_size, then flags as at least two hex digits. The lines are built in `out` and written in
// chunks rather than all at once at the end.
int run_ls(const std::string& file) {
  auto reader = dat::QraReader::open(file);
  if (!reader) {
    report_error(fmt::format("{}: {}", file, reader.error().to_string()));
    return kExitFailed;
  }
  auto index = reader->read_index();
  if (!index) {
    report_error(fmt::format("{}: read index: {}", file, index.error().to_string()));
    return kExitFailed;
  }
  std::string out;
  for (size_t i = 0; i < index->size(); ++i) {
    const dat::QraEntry& entry = (*index)[i];
    auto ns = entry.namespace_id();
    // An entry whose namespace cannot be decoded ends the listing with exit 1. The lines already
    // built are written first, so stdout still holds every entry before index i, and the error
    // names that index.
    if (!ns) {
      if (!write_stdout(out)) return stdout_failed();
      report_error(fmt::format("{}: index entry {}: {}", file, i, ns.error().to_string()));
      return kExitFailed;
    }
    out += fmt::format("{}\t{}\t{}\t0x{:02x}\n", manifest::format_shard_key(ns->as_str(), entry.file_id), entry.size,
                       entry.comp_size, entry.flags);
    // Flush threshold of 1 << 16 = 65536 bytes: a chunk is written once it reaches 64 KiB, and the
    // final write after the loop sends the rest, which may be empty.
    if (out.size() >= (1u << 16)) {
      if (!write_stdout(out)) return stdout_failed();
      out.clear();
    }
  }
  return write_stdout(out) ? kExitOk : stdout_failed();
}

// The key is parsed before the archive is opened. A malformed key is therefore a usage error (exit
// 2, hint "cat") even when FILE does not exist.
int run_cat(const std::string& file, const std::string& key) {
  auto parsed = manifest::parse_shard_key(key);
  if (!parsed) {
    return usage_error(fmt::format("invalid shard key \"{}\" (expected NAMESPACE:0xID, e.g. eor/portal:0x0E000002)", key),
                       "cat");
  }
  auto reader = dat::QraReader::open(file);
  if (!reader) {
    report_error(fmt::format("{}: {}", file, reader.error().to_string()));
    return kExitFailed;
  }
  // Looks the record up by the parsed namespace and file id. A key absent from the archive is an
  // operation failure (exit 1), not a usage error.
  auto body = reader->get_file_in_namespace(parsed->ns, parsed->file_id);
  if (!body) {
    report_error(fmt::format("{}: {}: {}", file, key, body.error().to_string()));
    return kExitFailed;
  }
  return write_stdout(*body) ? kExitOk : stdout_failed();
}

}  // namespace

// The string lives in a shared_ptr captured by `run`, so the storage CLI11 writes FILE into
// outlives add_ls. FILE is not marked required here; first_missing in cli.cpp checks it after the
// parse.
Command add_ls(CLI::App& app) {
  auto file = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("ls", "list a packed archive's index: shard key, size, comp_size, flags (tab-separated)");
  cmd->add_option("FILE", *file, "packed archive")->type_name("FILE.qra");
  return {cmd, [file] { return run_ls(*file); }};
}

// Both positionals share one heap pair kept alive by the returned lambda; FILE and KEY are filled
// in the order given on the command line.
Command add_cat(CLI::App& app) {
  auto args = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* cmd = app.add_subcommand("cat", "write one record of a packed archive to stdout, byte for byte");
  cmd->add_option("FILE", args->first, "packed archive")->type_name("FILE.qra");
  cmd->add_option("KEY", args->second, "shard key of the record, e.g. eor/portal:0x0E000002");
  return {cmd, [args] { return run_cat(args->first, args->second); }};
}

}  // namespace dist::cli
