// dat-shard fetch: records of a distribution, each verified, to stdout, a
// file or a folder.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "commands/command.h"
#include "common/io.h"
#include "common/output_path.h"
#include "dist/fs/output_fs.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"
#include "support/options.h"
#include "support/output.h"
#include "support/progress_line.h"
#include "support/source.h"

namespace dist::cli {

namespace {

namespace fs = std::filesystem;

// Phase label carried by every progress update this command sends.
inline constexpr const char* kPhaseFetch = "fetch";
// Keys fetched per batch, between progress updates.
constexpr size_t kFetchBatch = 256;

// Filled by CLI11; an empty out_dir or out_file means the option was not given.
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

// Turns a filesystem error into one message: the symlink refusal text when a link was refused,
// otherwise "path: OS error".
std::string fs_text(const output_fs::FsError& error) {
  if (error.symlink) return output_fs::symlink_refusal(error.path);
  return fmt::format("{}: {}", error.path, common::os_error_text(error.code));
}

// Writes `bytes` to OUT/<slug>/<name> through a temporary name renamed into
// place. OUT is the user's (created when missing; its path may pass through
// links); the slug folder and the file are the command's, made and opened
// from OUT's descriptor without following a link planted there.
std::expected<void, std::string> write_record(const fs::path& out_dir, const std::string& slug,
                                              const std::string& name, std::span<const uint8_t> bytes) {
  std::error_code ec;
  // Succeeds without error when OUT already exists; only a real failure, such as a file in the way
  // or no permission, stops the write.
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", out_dir.string(), ec.message()));
  auto root = output_fs::Dir::open_path(out_dir.string());
  if (!root) return std::unexpected(fs_text(root.error()));
  // The slug folder is made or opened relative to OUT's descriptor, not by a path string.
  auto dir = root->subdir(slug);
  if (!dir) return std::unexpected(fs_text(dir.error()));
  if (auto placed = output_fs::replace_file(*dir, name, bytes, nullptr); !placed) {
    return std::unexpected(fs_text(placed.error()));
  }
  return {};
}

// Validates the output mode before anything is fetched. For example, two keys with -o and no
// --json fail the second check ("several keys need ..."), while two keys with -o and --json fail
// the third. KEY itself is required by first_missing in cli.cpp.
int run_fetch(const FetchArgs& args) {
  const bool to_dir = !args.out_dir.empty();
  const bool to_file = !args.out_file.empty();
  if (to_dir && to_file) return usage_error("--out-dir and -o cannot be given together", "fetch");
  if (args.keys.size() > 1 && !to_dir && !args.json) {
    return usage_error("several keys need --out-dir or --json (stdout takes one record)", "fetch");
  }
  if (args.keys.size() > 1 && to_file) return usage_error("-o takes one key; use --out-dir for several", "fetch");

  client::Options options = client_options(args.transfer);
  // --cache, when given, replaces the cache folder from the transfer options.
  if (!args.cache.empty()) options.cache_dir = fs::path(args.cache);
  auto source = open_source(args.source, options, args.release);
  if (!source) return failed(source.error());
  client::Distribution& dist = source->dist;

  ProgressMode mode = args.quiet ? ProgressMode::None : args.progress;
  // Auto shows progress only for two or more keys; -q forces it off in every case.
  if (mode == ProgressMode::Auto && args.keys.size() <= 1) mode = ProgressMode::None;
  ProgressLine progress(mode);
  bool any_failed = false;
  uint64_t done = 0;
  uint64_t bytes = 0;
  // Keys go in batches of kFetchBatch. For example, 600 keys make batches of 256, 256 and 88, with
  // a progress update after each.
  for (size_t first = 0; first < args.keys.size(); first += kFetchBatch) {
    const size_t count = std::min(kFetchBatch, args.keys.size() - first);
    const auto batch = std::span(args.keys).subspan(first, count);
    // Results come back indexed like the batch, so results[i] belongs to batch[i].
    auto results = dist.get_many(batch);
    for (size_t i = 0; i < count; ++i) {
      const std::string& key = batch[i];
      auto& result = results[i];
      std::string failure;
      if (!result) {
        failure = result.error().to_string();
      } else if (to_dir) {
        auto parsed = manifest::parse_shard_key(key);
        const std::string slug = manifest::namespace_slug(parsed->ns);
        // An empty, "." or ".." slug would put records in OUT itself or its parent, so that key
        // fails instead.
        if (slug.empty() || slug == "." || slug == "..") {
          failure = fmt::format("{}: namespace slug \"{}\" cannot name a folder", key, slug);
        } else {
          // DIR/<namespace slug>/0x<ID8>.bin
          auto written =
              write_record(args.out_dir, slug, manifest::paths::link_name(parsed->file_id), result->body);
          if (!written) failure = fmt::format("{}: {}", key, written.error());
        }
      } else if (to_file) {
        // A device, a FIFO or /dev/stdout is written as it is; a file is
        // replaced by rename; no folder is made (see common/output_path.h).
        progress.clear();
        // Reached for at most one key, since -o with several keys was refused above.
        auto written = common::write_output_path(args.out_file, result->body);
        if (!written) failure = fmt::format("{}: {}", key, written.error().to_string());
      } else if (!args.json) {
        progress.clear();
        if (!write_stdout(result->body)) {
          report_error("write to stdout failed");
          return kExitFailed;
        }
      }
      // A per-key failure is reported and the loop continues; the command exits 1 at the end.
      if (!failure.empty()) {
        any_failed = true;
        progress.clear();
        report_error(failure);
      }
      // With --json, each key gets one line whether it succeeded or not. Combined with --out-dir,
      // the record is also written to its file, and a failed write shows as "ok": false. Without
      // --out-dir, only the metadata is printed, not the body.
      if (args.json) {
        nlohmann::ordered_json line;
        line["key"] = key;
        line["ok"] = failure.empty();
        if (failure.empty()) {
          line["size"] = result->body.size();
          line["sha256"] = manifest::sha256_hex(result->body);
          line["url"] = result->url;
        } else {
          line["error"] = failure;
        }
        // Compact one-line dump. The replace handler substitutes invalid UTF-8 in a key or message
        // instead of throwing.
        const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        progress.clear();
        if (!write_stdout(text)) {
          report_error("write to stdout failed");
          return kExitFailed;
        }
      }
      // Counts every fetched body, including those whose write to the output failed.
      if (result) bytes += result->body.size();
    }
    done += count;
    // Reports keys handled out of the total, with the bytes fetched so far.
    progress.update(Progress{kPhaseFetch, done, args.keys.size(), bytes});
  }
  progress.clear();
  return any_failed ? kExitFailed : kExitOk;
}

}  // namespace

// KEY collects every remaining positional, so any number of keys can follow SOURCE.
Command add_fetch(CLI::App& app) {
  auto args = std::make_shared<FetchArgs>();
  FetchArgs& f = *args;
  CLI::App* cmd = app.add_subcommand("fetch", "fetch records of a distribution (URL or directory), verified");
  cmd->add_option("SOURCE", f.source, "distribution root: http(s):// or file:// URL, or a directory");
  cmd->add_option("KEY", f.keys, "shard keys, e.g. eor/portal:0x0E000002");
  cmd->add_option("--out-dir", f.out_dir, "write each record to DIR/<namespace slug>/0x<ID8>.bin")
      ->type_name("DIR");
  cmd->add_option("-o", f.out_file,
                  "write the one record to FILE (a device, FIFO or /dev/stdout as it is; folders are not created)")
      ->type_name("FILE");
  cmd->add_option("--cache", f.cache, "local content-addressed cache folder")->type_name("DIR");
  cmd->add_flag("--json", f.json, "one JSON object per key on stdout");
  cmd->add_flag("-q,--quiet", f.quiet, "no progress display");
  add_progress_option(*cmd, f.progress);
  add_transfer_options(*cmd, f.transfer, true);
  add_release_options(*cmd, f.release);

  return {cmd, [args] { return run_fetch(*args); }};
}

}  // namespace dist::cli
