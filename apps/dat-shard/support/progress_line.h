#pragma once
// The progress display of dat-shard's long commands (--progress), fed by
// the library's progress reports.
#include <chrono>
#include <string>

#include "dist/progress.h"

namespace CLI {
class App;
}

namespace dist::cli {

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

}  // namespace dist::cli
