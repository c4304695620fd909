#pragma once
// dat-shard report: one self-contained HTML page about a distribution
// (cli_report.cpp; the page's template, style and script are apps/tools/report).
#include "cli_explain.h"

namespace tools::cli {

RegisteredCommand add_report_command(CLI::App& app);

}  // namespace tools::cli
