/*
 * Ends each subcommand: writes to stdout, prints one-line errors on stderr and turns outcomes into
 * exit statuses. write_stdout sets a file-local flag when a failed write met EPIPE, and
 * stdout_failed reads that flag later to choose a quiet success over an error, so it is meant to
 * follow a failed write_stdout.
 */
#include "support/output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace dist::cli {


namespace {

// Set when a write to stdout failed because its reader went away.
bool reader_gone = false;

}  // namespace

bool write_stdout(std::string_view text) {
  // Cleared so that an EPIPE seen below comes from this write or flush, not from an earlier call.
  errno = 0;
  const bool ok = (text.empty() || std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) &&
                  std::fflush(stdout) == 0;
  if (!ok && errno == EPIPE) reader_gone = true;
  return ok;
}

bool write_stdout(std::span<const uint8_t> bytes) {
  return write_stdout(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool stdout_reader_gone() { return reader_gone; }

int failed(std::string_view text) {
  report_error(text);
  return kExitFailed;
}

int usage_error(std::string_view text, std::string_view subcommand) {
  report_error(text);
  std::string command(kProgramName);
  if (!subcommand.empty()) command += " " + std::string(subcommand);
  std::fprintf(stderr, "Run '%s --help' for usage.\n", command.c_str());
  return kExitUsage;
}

int stdout_failed() {
  if (reader_gone) return kExitOk;
  report_error("write to stdout failed");
  return kExitFailed;
}

void report_error(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Flushing stdout first puts buffered output ahead of the error line when both reach one
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: error: %s\n", std::string(kProgramName).c_str(), line.c_str());
  std::fflush(stderr);
}

}  // namespace dist::cli
