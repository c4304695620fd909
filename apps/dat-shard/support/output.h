#pragma once
// What every subcommand of dat-shard ends with: its exit status, the one-line
// error report, and writing to stdout.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "common/number.h"

namespace dist::cli {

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

}  // namespace dist::cli
