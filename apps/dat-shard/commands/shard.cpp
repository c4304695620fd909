// dat-shard shard: a distribution written, its release recorded (and signed).
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "common/budget.h"
#include "common/number.h"
#include "dist/shard/run.h"
#include "manifest/layout_paths.h"
#include "support/keys.h"
#include "support/options.h"
#include "support/output.h"
#include "support/progress_line.h"

namespace dist::cli {

namespace {

namespace fs = std::filesystem;

// CLI11 fills these fields through the options added in add_shard, and run only reads them.
struct ShardArgs {
  InputArgs source;
  std::string out_dir;
  std::string layout = "catalog";
  // The u32_number check on --spawn-landblock has already validated this text, which is why run
  // dereferences parse_number without testing it. Empty text leaves spawn_landblock at its default
  // in DatShardOptions.
  std::string spawn_text;
  bool json = false;
  bool quiet = false;  // the same as progress None
  ProgressMode progress = ProgressMode::Auto;
  bool stats = false;  // per-phase wall times on stderr
  unsigned jobs = 0;   // worker threads; 0: one per available CPU
  std::string sign_key;
  uint64_t max_memory = 0;  // 0: the default budget
};

// Wall time per phase of one shard run, taken from the progress reports: a
// phase ends at its last report and the next begins there (the first at the
// start of the run). What follows the last report (the manifest, the release
// and the remainder of the last step) is the phase "manifest".
class PhaseClock {
 public:
  using Clock = std::chrono::steady_clock;

  // run constructs the clock with phases.emplace() just before run_shard, so the first phase is
  // measured from that moment.
  PhaseClock() : start_(Clock::now()) {}

  // A new entry starts only when the name differs by content (strcmp) from the last entry's name;
  // otherwise the last entry's end moves forward. For example, reports "read", "read", "write"
  // give two entries: "read" ends at the second report and "write" at the third. A name that comes
  // back after another gets a second entry. Only the pointer is stored, so phase strings must
  // outlive the clock.
  void mark(const char* phase) {
    const Clock::time_point now = Clock::now();
    if (phases_.empty() || std::strcmp(phases_.back().name, phase) != 0) phases_.push_back({phase, now});
    phases_.back().end = now;
  }

  // One line per phase, "stats: <phase> <seconds> s", then the total.
  std::string report() const {
    // run calls report only after run_shard returns, so the "manifest" line covers everything
    // after the last progress report.
    const Clock::time_point end = Clock::now();
    std::string out;
    Clock::time_point from = start_;
    const auto line = [&out](std::string_view name, Clock::duration d) {
      // The name is left-aligned in 9 columns and the seconds use 3 decimals in 9 columns, so 1.5
      // s prints as 1.500 under the other values.
      out += fmt::format("stats: {:<9} {:9.3f} s\n", name, std::chrono::duration<double>(d).count());
    };
    for (const Phase& p : phases_) {
      // Each phase runs from the previous phase's end (or from start_) to its own end. The phase
      // lines plus "manifest" therefore add up to "total".
      line(p.name, p.end - from);
      from = p.end;
    }
    line("manifest", end - from);
    line("total", end - start_);
    return out;
  }

 private:
  struct Phase {
    const char* name;
    Clock::time_point end;
  };
  Clock::time_point start_;
  std::vector<Phase> phases_;
};

// "boot pack: 2 landblock info records did not decode, 5 referenced records
// missing; see dat-shard explain" and a newline, or nothing when nothing was lost.
std::string boot_losses_line(const BootLosses& losses) {
  // An empty string lets the caller append the result without a check.
  if (!losses.any()) return {};
  std::vector<std::string> parts;
  const auto part = [&parts](uint64_t n, const char* what, const char* verb) {
    // Zero counts are skipped and the plural follows the count. For example, 1 missing reference
    // gives "1 referenced record missing".
    if (n != 0) parts.push_back(fmt::format("{} {} record{} {}", n, what, n == 1 ? "" : "s", verb));
  };
  part(losses.undecodable_landblock_infos, "landblock info", "did not decode");
  part(losses.missing_references, "referenced", "missing");
  part(losses.undecodable_references, "referenced", "did not decode");
  return fmt::format("boot pack: {}; see {} explain\n", fmt::join(parts, ", "), kProgramName);
}

// SOURCE_DATE_EPOCH, when set, is the time of the run (reproducible builds).
std::expected<std::function<int64_t()>, std::string> source_date_epoch() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  // When the variable is unset or empty, the result is a successful but empty std::function, and
  // run stores it in options.clock as is.
  if (epoch == nullptr || *epoch == '\0') return std::function<int64_t()>();
  const std::string text(epoch);
  const bool digits =
      text.size() <= 12 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::unexpected(fmt::format("SOURCE_DATE_EPOCH '{}' is not a count of seconds since 1970-01-01 UTC", text));
  const int64_t seconds = std::stoll(text);
  // The returned clock gives the same seconds on every call.
  return std::function<int64_t()>([seconds] { return seconds; });
}

int run(const ShardArgs& args) {
  DatShardOptions options;
  fill_input(args.source, options);
  // The budget lives on run's stack and options holds only its address. This works because
  // run_shard is called and returns inside this function.
  common::MemoryBudget budget(args.max_memory != 0 ? args.max_memory : common::default_memory_budget());
  options.memory_budget = &budget;
  options.out_dir = args.out_dir;
  if (!args.spawn_text.empty()) {
    // The dereference is unchecked on purpose: the u32_number check in add_shard guarantees the
    // text parses.
    options.spawn_landblock =
        static_cast<uint32_t>(*common::parse_number(args.spawn_text, std::numeric_limits<uint32_t>::max()));
  }
  // Any value other than "flat" gives Catalog, and the IsMember check in add_shard allows only
  // those two names. A flat layout writes manifest version 1; a catalog layout writes version 2.
  const DistributionLayout layout = args.layout == "flat" ? DistributionLayout::Flat : DistributionLayout::Catalog;
  options.manifest_version = layout == DistributionLayout::Flat ? 1 : 2;
  options.jobs = args.jobs;
  auto clock = source_date_epoch();
  if (!clock) return failed(clock.error());
  options.clock = std::move(*clock);
  std::optional<release::SecretKey> key;
  if (!args.sign_key.empty()) {
    auto loaded = load_secret_key(args.sign_key);
    if (!loaded) return failed(loaded.error());
    key = std::move(*loaded);
  }

  // --quiet overrides any --progress mode.
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  options.progress = progress.sink();
  std::optional<PhaseClock> phases;
  if (args.stats) {
    phases.emplace();
    // With --stats the sink is wrapped. Each report first marks the phase clock, then goes to the
    // display sink if it is set. Capturing phases by reference works because the sink is used only
    // within run.
    options.progress = [&phases, display = progress.sink()](const Progress& p) {
      phases->mark(p.phase);
      if (display) display(p);
    };
  }

  auto result = run_shard(options, layout, key ? &*key : nullptr);
  // The progress line is cleared before any error or summary is printed, so neither lands on top
  // of it.
  progress.clear();
  if (!result) return failed(result.error().message());
  const ShardSummary& summary = result->summary;
  // Stats go to stderr only after a successful run. A failed run prints none.
  if (phases) std::fputs(phases->report().c_str(), stderr);

  std::string out;
  if (args.json) {
    nlohmann::ordered_json doc;
    doc["layout"] = layout_name(summary.layout);
    doc["record_count"] = summary.record_count;
    doc["shard_count"] = summary.shard_count;
    doc["namespace_count"] = summary.namespace_count;
    doc["boot_record_count"] = summary.boot_record_count;
    doc["boot_size"] = summary.boot_size;
    // The JSON summary leaves out the output directory, the boot pack path and the boot losses
    // line.
    out = doc.dump(2) + "\n";
  } else {
    out = fmt::format(
        "{} layout written to {}\n"
        "  records     {}\n"
        "  shards      {}\n"
        "  namespaces  {}\n"
        "  boot pack   {} records, {} bytes ({})\n",
        layout_name(summary.layout), args.out_dir, summary.record_count, summary.shard_count, summary.namespace_count,
        summary.boot_record_count, summary.boot_size, (fs::path(args.out_dir) / manifest::paths::kBootPackFile).string());
    // This appends nothing when the boot pack lost no records.
    out += boot_losses_line(summary.boot_losses);
  }
  return write_stdout(out) ? kExitOk : stdout_failed();
}

}  // namespace

Command add_shard(CLI::App& app) {
  auto args = std::make_shared<ShardArgs>();
  CLI::App* cmd = app.add_subcommand("shard", "write a distribution directory (catalog or flat layout)");
  // add_input_options adds the source options, and run hands them to fill_input.
  add_input_options(*cmd, args->source);
  cmd->add_option("--out-dir", args->out_dir, "root of the distribution to write (created if missing)")->type_name("DIR");
  cmd->add_option("--layout", args->layout, "output layout (default catalog)")
      ->type_name("flat|catalog")
      ->check(CLI::IsMember({"flat", "catalog"}).description(""));
  cmd->add_option("--spawn-landblock", args->spawn_text, "landblock the boot pack is built around (default 0xA9B4)")
      ->type_name("N")
      ->check(u32_number());
  cmd->add_flag("--json", args->json, "print the summary as one JSON object");
  cmd->add_flag("-q,--quiet", args->quiet, "no progress display");
  add_progress_option(*cmd, args->progress);
  cmd->add_flag("--stats", args->stats, "print the wall time of each phase to stderr when done");
  add_jobs_option(*cmd, args->jobs);
  cmd->add_option("--sign-key", args->sign_key, "sign the release records with this secret key (dat-shard keygen)")
      ->type_name("FILE");
  cmd->footer("Every run writes a release record (releases/<id>/, release.json); SOURCE_DATE_EPOCH, when set, "
              "is the time of the run. shard and prune take the lock DIR/.dat-shard.lock; when another of them "
              "holds it, the command fails at once (it does not wait).");
  add_max_memory_option(*cmd, args->max_memory);
  return {cmd, [args] { return run(*args); }};
}

}  // namespace dist::cli
