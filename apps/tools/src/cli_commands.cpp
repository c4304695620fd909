// The subcommands of dat-shard. Each maps the library's result to output and
// an exit status; failures are reported through report_error.
#include "cli_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_release.h"
#include "cli_support.h"
#include "common/budget.h"
#include "dat/archive.h"
#include "dat_shard.h"
#include "manifest/layout_paths.h"
#include "manifest/manifest.h"
#include "verify.h"

namespace tools::cli {

namespace fs = std::filesystem;

namespace {

// Phase name for the progress updates of run_pack.
inline constexpr const char* kPhasePack = "pack";

// Copies only the input paths that were given; any other input keeps its DatShardOptions default.
DatShardOptions options_from(const InputArgs& source) {
  DatShardOptions options;
  if (source.input) options.input = fs::path(*source.input);
  if (source.eor_portal) options.eor_portal = fs::path(*source.eor_portal);
  if (source.eor_cell) options.eor_cell = fs::path(*source.eor_cell);
  if (source.eor_local) options.eor_local = fs::path(*source.eor_local);
  return options;
}


// Wall time per phase of one shard run, taken from the progress reports: a
// phase ends at its last report and the next begins there (the first at the
// start of the run). What follows the last report (the manifest, and the
// remainder of the last step) is the phase "manifest".
class PhaseClock {
 public:
  using Clock = std::chrono::steady_clock;

  // The first phase is measured from construction, so the clock should be created when the run
  // starts.
  PhaseClock() : start_(Clock::now()) {}

  // A new entry opens only when the name differs from the last entry's name, compared as text.
  // Repeated reports only move the end. Reports A, A, B, A give three entries: A, B, A.
  void mark(const char* phase) {
    const Clock::time_point now = Clock::now();
    if (phases_.empty() || std::strcmp(phases_.back().name, phase) != 0) phases_.push_back({phase, now});
    phases_.back().end = now;
  }

  // One line per phase, "stats: <phase> <seconds> s", then the total.
  std::string report() const {
    // Each phase lasts from the end of the previous phase to its own end. Example: A ends at 2.0
    // s, B at 5.5 s, and the report runs at 6.0 s, giving A 2.000, B 3.500, manifest 0.500 and
    // total 6.000.
    const Clock::time_point end = Clock::now();
    std::string out;
    Clock::time_point from = start_;
    const auto line = [&out](std::string_view name, Clock::duration d) {
      out += fmt::format("stats: {:<9} {:9.3f} s\n", name, std::chrono::duration<double>(d).count());
    };
    for (const Phase& p : phases_) {
      line(p.name, p.end - from);
      from = p.end;
    }
    line("manifest", end - from);
    line("total", end - start_);
    return out;
  }

 private:
  struct Phase {
    // Only the pointer is kept, so the phase string must stay valid until report() runs.
    const char* name;
    Clock::time_point end;
  };
  Clock::time_point start_;
  std::vector<Phase> phases_;
};

// "boot pack: 2 landblock info records did not decode, 5 referenced records
// missing; see dat-shard explain" and a newline, or nothing when nothing was lost.
std::string boot_losses_line(const BootLosses& losses) {
  // Returns an empty string when nothing was lost, so the caller can append the result
  // unconditionally.
  if (!losses.any()) return {};
  std::vector<std::string> parts;
  // Zero counts are skipped, and a count of one is singular: "1 referenced record did not decode".
  const auto part = [&parts](uint64_t n, const char* what, const char* verb) {
    if (n != 0) parts.push_back(fmt::format("{} {} record{} {}", n, what, n == 1 ? "" : "s", verb));
  };
  part(losses.undecodable_landblock_infos, "landblock info", "did not decode");
  part(losses.missing_references, "referenced", "missing");
  part(losses.undecodable_references, "referenced", "did not decode");
  return fmt::format("boot pack: {}; see {} explain\n", fmt::join(parts, ", "), kProgramName);
}

}  // namespace

// Budget 0 means the default memory budget. --flat selects manifest version 1 and the flat layout;
// otherwise version 2 and the catalog layout. With --stats, the progress sink is wrapped so every
// report also times its phase.
int run_shard(const ShardArgs& args) {
  DatShardOptions options = options_from(args.source);
  common::MemoryBudget budget(args.max_memory != 0 ? args.max_memory : common::default_memory_budget());
  options.memory_budget = &budget;
  options.out_dir = args.out_dir;
  options.spawn_landblock = args.spawn_landblock;
  options.manifest_version = args.flat ? 1 : 2;
  options.jobs = args.jobs;
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  options.progress = progress.sink();
  std::optional<PhaseClock> clock;
  if (args.stats) {
    clock.emplace();
    // The lambda captures `clock` by reference; it stays valid because the pipeline finishes
    // before this function returns.
    options.progress = [&clock, display = progress.sink()](const Progress& p) {
      clock->mark(p.phase);
      if (display) display(p);
    };
  }

  ShardRelease release;
  // A status from begin ends the command before any sharding work.
  if (const auto status = release.begin(args, options)) return *status;
  FlatLayout flat;
  CatalogLayout catalog;
  // Both layouts are built, but only the chosen one runs; its manifest is then handed to the
  // matching finish call.
  auto result = run_shard_pipeline(options, args.flat ? static_cast<LayoutStrategy&>(flat) : catalog);
  progress.clear();
  if (!result) {
    report_error(result.error().message());
    return kExitFailed;
  }
  // The release step runs only after the pipeline succeeded, and any status it returns replaces
  // the summary.
  if (const auto status = args.flat ? release.finish_flat(args, flat.manifest) : release.finish_catalog(args, catalog.manifest)) {
    return *status;
  }
  const ShardSummary& summary = *result;
  // Stats go to stderr so that stdout holds only the summary.
  if (clock) {
    const std::string stats = clock->report();
    std::fputs(stats.c_str(), stderr);
  }

  std::string out;
  if (args.json) {
    nlohmann::ordered_json doc;
    doc["layout"] = layout_name(summary.layout);
    doc["record_count"] = summary.record_count;
    doc["shard_count"] = summary.shard_count;
    doc["namespace_count"] = summary.namespace_count;
    doc["boot_record_count"] = summary.boot_record_count;
    doc["boot_size"] = summary.boot_size;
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
    // The boot loss line appears only in text mode; the JSON document carries no losses.
    out += boot_losses_line(summary.boot_losses);
  }
  return write_stdout(out) ? kExitOk : stdout_failed();
}

// With --trust or --release, verification goes through the release path instead. Problem paths are
// shown joined onto the directory.
int run_verify(const VerifyArgs& args) {
  if (!args.trust.empty() || !args.release.empty()) return run_verify_release(args);
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  const VerifyReport report = verify_distribution(args.dir, progress.sink(),
                                                  std::min(args.jobs, resolve_jobs(0)));
  progress.clear();

  const fs::path dir(args.dir);
  return print_verify_report(report, args.dir, args.json, true,
                             [&](const std::string& path) { return (dir / path).string(); });
}

// In JSON mode the release fields are added only when `release` is given, and an unknown layout
// becomes null. The text output is either one ok line or one line per problem, with each path
// passed through `where`. If the stdout reader is gone, the exit status still follows the report.
int print_verify_report(const VerifyReport& report, const std::string& shown, bool json, bool show_links,
                        const std::function<std::string(const std::string&)>& where, const VerifiedRelease* release) {
  std::string out;
  if (json) {
    nlohmann::ordered_json doc;
    doc["ok"] = report.ok();
    if (release != nullptr) {
      // An empty release id is written as JSON null.
      doc["release"] = release->id.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(release->id);
      doc["current"] = release->current;
      doc["signed"] = release->signed_by.has_value();
    }
    doc["layout"] = report.layout ? nlohmann::ordered_json(layout_name(*report.layout)) : nlohmann::ordered_json();
    doc["record_count"] = report.record_count;
    doc["shard_count"] = report.shard_count;
    doc["namespace_count"] = report.namespace_count;
    doc["link_count"] = report.link_count;
    doc["boot_record_count"] = report.boot_record_count;
    doc["problems"] = nlohmann::ordered_json::array();
    for (const auto& p : report.problems) {
      doc["problems"].push_back({{"path", p.path}, {"problem", p.what}});
    }
    out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else if (report.ok()) {
    std::string links;
    if (show_links && report.layout == DistributionLayout::Catalog) links = fmt::format(", {} links", report.link_count);
    std::string checked;
    if (release != nullptr) {
      checked = fmt::format("release {} ({}){}: ", release->id, release->current ? "current" : "kept",
                            release->signed_by ? ", signed by key " + *release->signed_by : "");
    }
    out = fmt::format("ok: {}: {}{} layout, {} records, {} shards, {} namespaces{}, {} with {} records\n",
                      shown, checked, layout_name(*report.layout), report.record_count, report.shard_count,
                      report.namespace_count, links, release != nullptr ? "boot pack" : "boot.qra",
                      report.boot_record_count);
  } else {
    for (const auto& p : report.problems) out += fmt::format("{}: {}\n", where(p.path), p.what);
  }
  if (!write_stdout(out) && !stdout_reader_gone()) return stdout_failed();
  if (report.ok()) return kExitOk;

  const auto& first = report.problems.front();
  // Example: "out: 3 problems found; first: a.bin: size mismatch".
  report_error(fmt::format("{}: {} problem{} found; first: {}: {}", shown, report.problems.size(),
                           report.problems.size() == 1 ? "" : "s", first.path, first.what));
  return kExitFailed;
}

// Reads the whole input bundle, streams each record into a new QRA file, and reports progress
// after every record. Any writer error goes through `fail`, which clears the progress line first.
int run_pack(const PackArgs& args) {
  DatShardOptions options = options_from(args.source);
  options.jobs = args.jobs;
  common::MemoryBudget budget(args.max_memory != 0 ? args.max_memory : common::default_memory_budget());
  options.memory_budget = &budget;
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  options.progress = progress.sink();

  auto bundle = read_input_bundle(options);
  if (!bundle) {
    progress.clear();
    report_error(bundle.error().message());
    return kExitFailed;
  }
  const fs::path out(args.out);
  auto fail = [&](const dat::DatError& error) {
    progress.clear();
    report_error(ToolError::qra_write(out, error.to_string()).message());
    return kExitFailed;
  };
  auto writer = dat::QraStreamWriter::create(out);
  if (!writer) return fail(writer.error());
  // The total is the number of records in the bundle, so the progress display can show how far it
  // has got.
  Progress step{kPhasePack, 0, bundle->records.size(), 0};
  for (const auto& [key, body] : bundle->records) {
    if (auto added = writer->add(key.first, key.second, 0, std::span<const uint8_t>(body)); !added) {
      return fail(added.error());
    }
    ++step.records_done;
    step.bytes_done += body.size();
    if (options.progress) options.progress(step);
  }
  // finish is called on an rvalue, so the writer is not used after it.
  if (auto finished = std::move(*writer).finish(); !finished) return fail(finished.error());
  progress.clear();

  std::error_code ec;
  // If the size cannot be read, the line simply omits the byte count.
  const auto size = fs::file_size(out, ec);
  const std::string line = ec ? fmt::format("packed {} records into {}\n", step.records_done, args.out)
                              : fmt::format("packed {} records into {} ({} bytes)\n", step.records_done, args.out, size);
  return write_stdout(line) ? kExitOk : stdout_failed();
}

// Prints one tab-separated line per index entry: shard key, size, compressed size, and flags as
// two hex digits. Output is flushed in chunks of at least 65536 bytes.
int run_ls(const std::string& file) {
  auto reader = dat::QraReader::open(file);
  if (!reader) {
    report_error(ToolError::dat_open(file, reader.error().to_string()).message());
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
    // The lines gathered so far are printed before the error, so the output stops at the bad
    // entry.
    if (!ns) {
      if (!write_stdout(out)) return stdout_failed();
      report_error(fmt::format("{}: index entry {}: {}", file, i, ns.error().to_string()));
      return kExitFailed;
    }
    out += fmt::format("{}\t{}\t{}\t0x{:02x}\n", manifest::format_shard_key(ns->as_str(), entry.file_id), entry.size,
                       entry.comp_size, entry.flags);
    if (out.size() >= (1u << 16)) {
      if (!write_stdout(out)) return stdout_failed();
      out.clear();
    }
  }
  return write_stdout(out) ? kExitOk : stdout_failed();
}

// The key is checked first, so a malformed key is a usage error before the file is opened. The
// body is written to stdout as raw bytes.
int run_cat(const std::string& file, const std::string& key) {
  auto parsed = manifest::parse_shard_key(key);
  if (!parsed) {
    return usage_error(fmt::format("invalid shard key \"{}\" (expected NAMESPACE:0xID, e.g. eor/portal:0x0E000002)", key),
                       "cat");
  }
  auto reader = dat::QraReader::open(file);
  if (!reader) {
    report_error(ToolError::dat_open(file, reader.error().to_string()).message());
    return kExitFailed;
  }
  auto body = reader->get_file_in_namespace(parsed->ns, parsed->file_id);
  if (!body) {
    report_error(fmt::format("{}: {}: {}", file, key, body.error().to_string()));
    return kExitFailed;
  }
  return write_stdout(*body) ? kExitOk : stdout_failed();
}

}  // namespace tools::cli
