#pragma once
// Pieces of the dat-shard command line shared by its subcommands: number
// parsing, the one-line error report and the terminal progress display.
// Nothing here is part of the shard library; main.cpp and cli*.cpp only.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/number.h"
#include "dat_shard.h"

namespace CLI {
class App;
}

namespace tools::cli {

// Exit statuses of the command line.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation ran and failed
inline constexpr int kExitUsage = 2;   // the command line itself was wrong

inline constexpr std::string_view kProgramName = "dat-shard";

using common::parse_number;

// Writes "dat-shard: error: <text>" and a newline to stderr. The text must be
// one line; embedded line breaks are replaced by spaces.
void report_error(std::string_view text);
// report_error(text), then kExitFailed: the end of a command that failed.
int failed(std::string_view text);
// report_error(text) and "Run 'dat-shard <subcommand> --help' for usage."
// ('dat-shard --help' when `subcommand` is empty), then kExitUsage: the end
// of a command line that was wrong.
int usage_error(std::string_view text, std::string_view subcommand);

// Writes all of `text` (or `bytes`) to stdout; false when stdout refuses it.
bool write_stdout(std::string_view text);
bool write_stdout(std::span<const uint8_t> bytes);
// Whether a write to stdout failed because its reader went away.
bool stdout_reader_gone();
// The status after a failed write to stdout. A reader that stops early
// (`dat-shard ls A.qra | head`) has what it asked for: the command ends
// quietly with success. Any other failure is reported as an error.
int stdout_failed();

// How a long command shows its progress on stderr (--progress):
enum class ProgressMode {
  Auto,  // a self-overwriting line when stderr is a terminal, nothing otherwise
  Tty,   // that line whatever stderr is
  Json,  // one JSON object per line: {"phase","done","total","bytes","elapsed_s"}
  None,  // nothing (--quiet)
};

// Adds --progress=auto|tty|json|none to a subcommand, stored in `mode`.
void add_progress_option(CLI::App& command, ProgressMode& mode);

// Progress on stderr for long runs, at most a few updates a second; the first
// and the last update of a phase are always shown.
//   Tty (and Auto on a terminal): one self-overwriting line with records done
//   (of total when known), bytes and rate.
//   Json: one object per update, {"phase": "ingest", "done": 10, "total": 20,
//   "bytes": 4096, "elapsed_s": 0.25} with the seconds since the display was
//   made (a phase reported in parts, such as the ingest of several DAT
//   files, counts on across them), and, when a phase ends (another begins, or clear()), its final
//   update once more with "final": true.
class ProgressLine {
 public:
  explicit ProgressLine(ProgressMode mode);
  // `enabled` false is ProgressMode::None, true ProgressMode::Auto.
  explicit ProgressLine(bool enabled) : ProgressLine(enabled ? ProgressMode::Auto : ProgressMode::None) {}
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return mode_ != ProgressMode::None; }
  void update(const Progress& progress);
  // Ends the display: erases the line (so what follows starts on a clean
  // line), or writes the last phase's final object.
  void clear();
  // A ProgressFn that forwards to update(), or an empty function when inactive.
  // The line must outlive every use of the returned function.
  ProgressFn sink();

 private:
  using Clock = std::chrono::steady_clock;
  void draw(const Progress& progress, Clock::time_point now);
  void write_json(const Progress& progress, Clock::time_point now, bool final_update);

  ProgressMode mode_ = ProgressMode::None;  // after Auto is resolved
  bool shown_ = false;
  std::string phase_;
  Progress last_{};  // the last update of the phase, as shown
  Progress part_{};  // Json: the last update as reported
  Progress base_{};  // Json: the sums of the phase's earlier parts
  bool have_last_ = false;
  Clock::time_point start_{};
  Clock::time_point phase_start_{};
  Clock::time_point last_draw_{};
};

}  // namespace tools::cli
