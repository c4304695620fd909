/*
 * Shows the progress reports of long commands on stderr, either as one redrawn terminal line or as
 * JSON lines. The constructor resolves Auto once. update() then lets through at most one report
 * per 250 ms, except the first and the last of a phase, and hands each to draw() or write_json().
 * In Json mode update() also adds up a phase reported in parts. clear(), which the destructor also
 * runs, writes the last update once more, marked final.
 */
#include "support/progress_line.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace dist::cli {

namespace {

// Shortest readable byte count: "512 B", "12.3 KiB", "1.50 GiB".
std::string human_bytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // Divides by 1024 until under 1024 or at TiB, the last unit: 1536 gives "1.5 KiB", and anything
  // of 1024 TiB or more stays in TiB.
  while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024.0;
    ++unit;
  }
  // Whole bytes get no decimals: 512 gives "512 B".
  if (unit == 0) return fmt::format("{:.0f} {}", bytes, kUnits[unit]);
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

// Redraws at most this often; the first and the last update of a phase are always drawn.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

}  // namespace

void add_progress_option(CLI::App& command, ProgressMode& mode) {
  // CheckedTransformer maps each word to its mode and rejects any other word; the empty
  // description keeps the map out of the help, where type_name already lists the words.
  static const std::map<std::string, ProgressMode> kModes = {
      {"auto", ProgressMode::Auto}, {"tty", ProgressMode::Tty}, {"json", ProgressMode::Json}, {"none", ProgressMode::None}};
  command
      .add_option("--progress", mode,
                  "progress on stderr: a line on a terminal (auto, the default), a line always (tty), one JSON "
                  "object per update (json), or nothing (none)")
      ->type_name("auto|tty|json|none")
      ->transform(CLI::CheckedTransformer(kModes).description(""));
}

ProgressLine::ProgressLine(ProgressMode mode) : start_(Clock::now()) {
  // Resolved here once, so every later check sees only Tty, Json or None.
  if (mode == ProgressMode::Auto) mode = ::isatty(STDERR_FILENO) == 1 ? ProgressMode::Tty : ProgressMode::None;
  mode_ = mode;
}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::update(const Progress& reported) {
  if (mode_ == ProgressMode::None) return;
  const auto now = Clock::now();
  const bool new_phase = phase_ != reported.phase;
  Progress progress = reported;
  if (mode_ == ProgressMode::Json) {
    // A phase that runs in parts (the ingest of each DAT file counts from 1
    // to its own total) is reported as one: counts carry on from the parts
    // before, and the total grows as each part begins.
    if (new_phase) {
      base_ = Progress{};
    } else if (reported.records_done < part_.records_done ||
               (reported.records_total != part_.records_total && reported.records_done <= part_.records_done)) {
      // A new part shows as a count that went back, or as a different total with no progress:
      // after 10/10 of one file, 1/20 of the next folds 10/10 into base_ and is reported as 11/30.
      base_.records_done += part_.records_done;
      base_.records_total += part_.records_total;
      base_.bytes_done += part_.bytes_done;
    }
    part_ = reported;
    progress.records_done += base_.records_done;
    // An unknown total stays 0 instead of taking the earlier parts' total.
    if (progress.records_total != 0) progress.records_total += base_.records_total;
    progress.bytes_done += base_.bytes_done;
  }
  // Done reaching a known total marks the last update, which the throttle below never holds back.
  const bool last = progress.records_total != 0 && progress.records_done >= progress.records_total;
  if (new_phase) {
    // The ending phase gets its final object from last_, the newest update stored even when
    // throttled.
    if (mode_ == ProgressMode::Json && have_last_) write_json(last_, now, true);
    phase_ = progress.phase;
    phase_start_ = now;
  } else if (!last && now - last_draw_ < kRedrawInterval) {
    // Stored though not shown, so that clear() or the next phase reports the newest numbers.
    last_ = progress;
    return;
  }
  last_ = progress;
  have_last_ = true;
  last_draw_ = now;
  if (mode_ == ProgressMode::Json) {
    write_json(progress, now, false);
  } else {
    draw(progress, now);
  }
}

void ProgressLine::draw(const Progress& progress, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - phase_start_).count();
  std::string line = fmt::format("{}: {}", phase_, progress.records_done);
  if (progress.records_total != 0) line += fmt::format("/{}", progress.records_total);
  line += fmt::format(" records, {}", human_bytes(static_cast<double>(progress.bytes_done)));
  // No rate in the first 50 ms, when dividing by a tiny time gives a meaningless figure.
  if (seconds > 0.05) {
    line += fmt::format(", {}/s", human_bytes(static_cast<double>(progress.bytes_done) / seconds));
  }
  // Carriage return, the line, then erase whatever an earlier, longer line left.
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::write_json(const Progress& progress, Clock::time_point now, bool final_update) {
  // Phase names are fixed identifiers; nothing in them needs escaping.
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::string line = fmt::format(
      "{{\"phase\": \"{}\", \"done\": {}, \"total\": {}, \"bytes\": {}, \"elapsed_s\": {:.3f}{}}}\n", progress.phase,
      progress.records_done, progress.records_total, progress.bytes_done, elapsed, final_update ? ", \"final\": true" : "");
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressLine::clear() {
  if (mode_ == ProgressMode::Json) {
    // Reported final once; have_last_ and phase_ are reset, so a second clear() writes nothing and
    // any later update starts a new phase.
    if (have_last_) write_json(last_, Clock::now(), true);
    have_last_ = false;
    phase_.clear();
    return;
  }
  // Nothing drawn means nothing to erase; this also covers None mode.
  if (!shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

ProgressFn ProgressLine::sink() {
  // In None mode no lambda is made, since every call would return at once in update().
  if (mode_ == ProgressMode::None) return {};
  return [this](const Progress& progress) { update(progress); };
}

}  // namespace dist::cli
