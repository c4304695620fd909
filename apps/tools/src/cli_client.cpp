// dat-shard fetch, mirror, and verify of a URL: the client library on the
// command line.
#include "cli_client.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cli_release.h"
#include "cli_support.h"
#include "client/distribution.h"
#include "client/release.h"
#include "manifest/manifest.h"
#include "manifest/v2.h"
#include "mirror.h"
#include "output_fs.h"
#include "remote_source.h"

namespace tools::cli {

namespace fs = std::filesystem;

namespace {

// Phase name that run_fetch puts in each of its progress updates.
inline constexpr const char* kPhaseFetch = "fetch";
// Keys fetched per batch, between progress updates.
constexpr size_t kFetchBatch = 256;

// Registers --jobs (1 to 256 inclusive) and --timeout (any positive number). The empty validator
// description keeps the range text out of the help line. When `mirrors` is true it also registers
// a repeatable --mirror, whose values are appended to args.mirrors in the order given on the
// command line.
void add_transfer_options(CLI::App& sub, TransferArgs& args, bool mirrors) {
  sub.add_option("--jobs", args.jobs, "transfers at once (default 8)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u).description(""));
  sub.add_option("--timeout", args.timeout, "seconds a transfer may make no progress (default 30)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber.description(""));
  if (mirrors) {
    sub.add_option("--mirror", args.mirrors, "fallback root, tried in order when the source fails (repeatable)")
        ->type_name("URL");
  }
}

// Binds --trust and --release into `args`. Nothing is checked here: release_trust reads both after
// parsing.
void add_release_options(CLI::App& sub, ReleaseArgs& args) {
  sub.add_option("--trust", args.trust,
                 "require release.json to be signed by this public key, then check every file against it")
      ->type_name("PUBKEY");
  sub.add_option("--release", args.release, "read this kept release (releases/ID/) instead of the current one")
      ->type_name("ID");
}

// The release the options ask for, when they ask for one.
std::expected<std::optional<client::ReleaseTrust>, std::string> release_trust(const ReleaseArgs& args) {
  // Neither option was given, so open_source takes the unpinned Distribution::open path.
  if (args.trust.empty() && args.release.empty()) return std::nullopt;
  client::ReleaseTrust trust;
  // A key file that fails to load ends the command with the loader's error text, before the source
  // is opened.
  if (!args.trust.empty()) {
    auto key = load_public_key(args.trust);
    if (!key) return std::unexpected(key.error());
    trust.key = *key;
  }
  // Either option alone still yields a ReleaseTrust. The field for the other option keeps its
  // default, so `--release ID` on its own gives a record with no key.
  if (!args.release.empty()) trust.release_id = args.release;
  return trust;
}

// A source distribution opened, and the release it was pinned to.
struct OpenedSource {
  client::Distribution dist;
  std::optional<client::ReleaseTrust> trust;  // when the options ask for a release
};

// The distribution of `source`, pinned to its release record when the options ask for one.
std::expected<OpenedSource, std::string> open_source(const std::string& source, const client::Options& options,
                                                     const ReleaseArgs& release) {
  // Errors in the release options are reported before any source is touched.
  auto trust = release_trust(release);
  if (!trust) return std::unexpected(trust.error());
  if (*trust) {
    // Pinned path: the distribution is moved out of the opened release. The trust is kept in
    // OpenedSource so that run_mirror can pass the same pin to collect_releases.
    auto opened = client::open_release(source, options, **trust);
    if (!opened) return std::unexpected(opened.error().to_string());
    return OpenedSource{std::move(opened->distribution), std::move(*trust)};
  }
  // Unpinned path: the source's current distribution, with no release record.
  auto dist = client::Distribution::open(source, options);
  if (!dist) return std::unexpected(dist.error().to_string());
  return OpenedSource{std::move(*dist), std::nullopt};
}

// Copies only jobs, timeout and mirrors. Every other client option keeps its default; run_fetch
// sets the cache folder itself afterwards.
client::Options client_options(const TransferArgs& args) {
  client::Options options;
  options.jobs = args.jobs;
  options.timeout_seconds = args.timeout;
  options.mirrors = args.mirrors;
  return options;
}

// A symlink refusal gets its own wording. Any other error reads "path: OS error text".
std::string fs_text(const output_fs::FsError& error) {
  if (error.symlink) return output_fs::symlink_refusal(error.path);
  return fmt::format("{}: {}", error.path, common::os_error_text(error.code));
}

// Writes `bytes` to `name` in the directory `dir` (created when missing)
// through a temporary name renamed into place.
std::expected<void, std::string> write_output(const fs::path& dir, const std::string& name,
                                              std::span<const uint8_t> bytes) {
  // create_directories with an error_code reports failure as a value instead of throwing. A
  // directory that already exists is not an error.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  // The directory is opened as a handle, and the file is written and renamed inside that handle.
  auto opened = output_fs::Dir::open_path(dir.string());
  if (!opened) return std::unexpected(fs_text(opened.error()));
  if (auto placed = output_fs::replace_file(*opened, name, bytes, nullptr); !placed) {
    return std::unexpected(fs_text(placed.error()));
  }
  return {};
}

// Checks that the output options agree, then opens the source and fetches keys in batches. Each
// result goes to exactly one place: a file under --out-dir, the -o file, raw bytes on stdout, or
// only a JSON line. A key that fails is reported and the loop goes on. Only a failed write to
// stdout stops the run early. With no keys the loop never runs and the status is ok.
int run_fetch(const FetchArgs& args) {
  const bool to_dir = !args.out_dir.empty();
  const bool to_file = !args.out_file.empty();
  if (to_dir && to_file) return usage_error("--out-dir and -o cannot be given together", "fetch");
  // Several raw bodies on stdout would run together. For example, `fetch SRC a b -o f` stops here,
  // while `fetch SRC a b -o f --json` passes this check and stops on the next one.
  if (args.keys.size() > 1 && !to_dir && !args.json) {
    return usage_error("several keys need --out-dir or --json (stdout takes one record)", "fetch");
  }
  if (args.keys.size() > 1 && to_file) return usage_error("-o takes one key; use --out-dir for several", "fetch");

  client::Options options = client_options(args.transfer);
  // The cache folder is a fetch-only option.
  if (!args.cache.empty()) options.cache_dir = fs::path(args.cache);
  auto source = open_source(args.source, options, args.release);
  if (!source) return failed(source.error());
  client::Distribution& dist = source->dist;

  ProgressMode mode = args.quiet ? ProgressMode::None : args.progress;
  // Auto mode shows no progress for zero or one key. --quiet overrides every mode.
  if (mode == ProgressMode::Auto && args.keys.size() <= 1) mode = ProgressMode::None;
  ProgressLine progress(mode);
  bool any_failed = false;
  uint64_t done = 0;
  uint64_t bytes = 0;
  // Example: 600 keys are fetched as 256, 256 and then min(256, 600 - 512) = 88.
  for (size_t first = 0; first < args.keys.size(); first += kFetchBatch) {
    const size_t count = std::min(kFetchBatch, args.keys.size() - first);
    const auto batch = std::span(args.keys).subspan(first, count);
    auto results = dist.get_many(batch);
    // Results are read by position, one per key of the batch, in batch order.
    for (size_t i = 0; i < count; ++i) {
      const std::string& key = batch[i];
      auto& result = results[i];
      std::string failure;
      if (!result) {
        failure = result.error().to_string();
      } else if (to_dir) {
        auto parsed = manifest::parse_shard_key(key);
        const std::string slug = manifest::namespace_slug(parsed->ns);
        // An empty slug, ".", or ".." would place the file in the output folder itself or in its
        // parent, so such a key is counted as a failure instead.
        if (slug.empty() || slug == "." || slug == "..") {
          failure = fmt::format("{}: namespace slug \"{}\" cannot name a folder", key, slug);
        } else {
          // DIR/<namespace slug>/0x<ID8>.bin
          auto written = write_output(fs::path(args.out_dir) / slug, fmt::format("0x{:08X}.bin", parsed->file_id),
                                      result->body);
          if (!written) failure = fmt::format("{}: {}", key, written.error());
        }
      } else if (to_file) {
        // A bare name such as rec.bin has no parent, so it is written into "." as rec.bin.
        const fs::path out(args.out_file);
        const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
        auto written = write_output(parent, out.filename().string(), result->body);
        if (!written) failure = fmt::format("{}: {}", key, written.error());
      } else if (!args.json) {
        // The progress display is cleared before any stdout write so the two do not interleave.
        progress.clear();
        if (!write_stdout(result->body)) {
          report_error("write to stdout failed");
          return kExitFailed;
        }
      }
      // A failure marks the run as failed but does not stop the loop, so the remaining keys are
      // still fetched.
      if (!failure.empty()) {
        any_failed = true;
        progress.clear();
        report_error(failure);
      }
      // Every key gets one JSON line. "ok" is false when either the fetch or the write of its file
      // failed, so a fetched body can still show an error.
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
        // dump(-1) puts the object on one line. The replace handler substitutes invalid UTF-8, for
        // example from an error text, instead of throwing.
        const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        progress.clear();
        if (!write_stdout(text)) {
          report_error("write to stdout failed");
          return kExitFailed;
        }
      }
      // Counts every fetched body, including those whose write then failed.
      if (result) bytes += result->body.size();
    }
    done += count;
    // Progress moves once per batch, not once per key.
    progress.update(Progress{kPhaseFetch, done, args.keys.size(), bytes});
  }
  progress.clear();
  return any_failed ? kExitFailed : kExitOk;
}

// Opens the source, optionally pinned, then collects its releases with the same trust. A default
// ReleaseTrust is used when no release options were given. --all-releases also collects the older
// releases. The distribution is copied with those releases, and a one-line summary is printed.
int run_mirror(const MirrorArgs& args) {
  const client::Options options = client_options(args.transfer);
  auto source = open_source(args.source, options, args.release);
  if (!source) return failed(source.error());
  client::Distribution& dist = source->dist;
  auto releases = collect_releases(args.source, options, source->trust.value_or(client::ReleaseTrust{}), args.all_releases);
  if (!releases) {
    report_error(releases.error().to_string());
    return kExitFailed;
  }
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  // The pointer refers to the value held in `releases`, which stays alive until the function
  // returns.
  auto summary = mirror_distribution(dist, args.out_dir, progress.sink(), &*releases);
  progress.clear();
  if (!summary) {
    // A failed mirror yields a list of errors, and each one is reported on its own line.
    for (const std::string& error : summary.error()) report_error(error);
    return kExitFailed;
  }
  std::string links;
  if (std::string_view(summary->layout) == "catalog") links = fmt::format(", {} links", summary->links);
  std::string kept;
  // Example: 3 releases with current id R print ", 3 releases (R current)"; a single release
  // prints ", 1 release (R current)".
  if (summary->releases > 0) {
    kept = fmt::format(", {} release{} ({} current)", summary->releases, summary->releases == 1 ? "" : "s",
                       releases->pointer->record.id);
  }
  const std::string line = fmt::format("ok: {}: {} layout, {} files ({} fetched, {} bytes){}{}\n", args.out_dir,
                                       summary->layout, summary->files, summary->fetched, summary->bytes, links, kept);
  if (!write_stdout(line)) {
    report_error("write to stdout failed");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

// Every option is bound to a field of `commands` or `verify_args`, so both must outlive parsing
// and the run that reads them. The fetch and mirror subcommands both get transfer and release
// options. `verify` gets --jobs, --timeout and --mirror, and its mirrors are stored in
// commands.verify_mirrors, not in verify_args.
void add_client_commands(CLI::App& app, CLI::App& verify, VerifyArgs& verify_args, ClientCommands& commands) {
  FetchArgs& f = commands.fetch_args;
  commands.fetch = app.add_subcommand("fetch", "fetch records of a distribution (URL or directory), verified");
  commands.fetch->add_option("SOURCE", f.source, "distribution root: http(s):// or file:// URL, or a directory");
  // Positional KEY collects every remaining argument into the key list.
  commands.fetch->add_option("KEY", f.keys, "shard keys, e.g. eor/portal:0x0E000002");
  commands.fetch->add_option("--out-dir", f.out_dir, "write each record to DIR/<namespace slug>/0x<ID8>.bin")
      ->type_name("DIR");
  commands.fetch->add_option("-o", f.out_file, "write the one record to FILE")->type_name("FILE");
  commands.fetch->add_option("--cache", f.cache, "local content-addressed cache folder")->type_name("DIR");
  commands.fetch->add_flag("--json", f.json, "one JSON object per key on stdout");
  commands.fetch->add_flag("-q,--quiet", f.quiet, "no progress display");
  add_progress_option(*commands.fetch, f.progress);
  add_transfer_options(*commands.fetch, f.transfer, true);
  add_release_options(*commands.fetch, f.release);

  MirrorArgs& m = commands.mirror_args;
  commands.mirror = app.add_subcommand("mirror", "copy a whole distribution into a directory, verified");
  commands.mirror->add_option("SOURCE", m.source, "distribution root: http(s):// or file:// URL, or a directory");
  commands.mirror->add_option("--out-dir", m.out_dir, "directory to write (created if missing)")->type_name("DIR");
  commands.mirror->add_flag("-q,--quiet", m.quiet, "no progress display");
  add_progress_option(*commands.mirror, m.progress);
  add_transfer_options(*commands.mirror, m.transfer, true);
  add_release_options(*commands.mirror, m.release);
  commands.mirror->add_flag("--all-releases", m.all_releases,
                            "also copy every older release the source keeps, with the shards only they reach");

  // For a directory, run_verify also caps this value at resolve_jobs(0).
  verify.add_option("--jobs", verify_args.jobs,
                    "URL: transfers at once; directory: hashing threads, at most one per CPU (default 8)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u).description(""));
  verify.add_option("--timeout", verify_args.timeout, "URL: seconds a transfer may make no progress (default 30)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber.description(""));
  verify.add_option("--mirror", commands.verify_mirrors, "URL: fallback root (repeatable)")->type_name("URL");
}

// Each pointer is null-checked and then tested as an App, which CLI11 makes true when that
// subcommand was parsed. fetch is checked first. nullopt tells the caller that neither subcommand
// ran.
std::optional<int> run_client_command(const ClientCommands& commands) {
  if (commands.fetch && *commands.fetch) return run_fetch(commands.fetch_args);
  if (commands.mirror && *commands.mirror) return run_mirror(commands.mirror_args);
  return std::nullopt;
}

bool is_url(const std::string& source) {
  std::string lower = source.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Builds transfer options from verify's --jobs, --timeout and the mirrors. With --trust or
// --release, release verification runs through a callback that reports the remote root and
// verifies over the source. Otherwise the whole distribution is verified, and each problem path is
// printed as the root followed by the path, with link counts left out.
int run_verify_url(const VerifyArgs& args, const std::vector<std::string>& mirrors) {
  const client::Options options = client_options(TransferArgs{args.jobs, args.timeout, mirrors});
  auto source = RemoteSource::create(args.dir, options);
  if (!source) {
    report_error(source.error());
    return kExitFailed;
  }
  if (!args.trust.empty() || !args.release.empty()) {
    return run_verify_release(args, [&](const ReleaseVerifyOptions& release, const ProgressFn& sink, std::string& root)
                                        -> std::expected<ReleaseVerifyReport, std::string> {
      root = source->root();
      return verify_release_remote(*source, release, sink);
    });
  }
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  const VerifyReport report = verify_distribution(*source, progress.sink());
  progress.clear();
  const std::string root = source->root();
  return print_verify_report(report, args.dir, args.json, false,
                             [&](const std::string& path) { return root + path; });
}

}  // namespace tools::cli
