// dat-shard report: gathers a distribution's report data (report_data.h) and
// writes it as one HTML page: the template of apps/dat-shard/render/report with its
// style sheet and script inlined and the data embedded as JSON.
#include "commands/command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dist/fs/output_fs.h"
#include "support/keys.h"
#include "support/output.h"
#include "report_assets.h"
#include "render/report_data.h"

namespace dist::cli {

namespace {

namespace fs = std::filesystem;

struct ReportArgs {
  CLI::App* command = nullptr;
  std::string source;
  std::string out;
  std::string trust;
  std::string release;
  std::string spawn_text;
};

// JSON text made safe inside a <script> element: '<', '>' and '&' can only
// occur inside JSON strings, where their \u escapes mean the same, so no
// "</script>" or "<!--" can end or change the element.
std::string script_safe(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 16);
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The template with its one occurrence of each marker replaced.
std::string render_page(std::string_view data_json) {
  std::string page(report_assets::kReportHtml);
  const auto put = [&page](std::string_view marker, std::string_view text) {
    const size_t at = page.find(marker);
    if (at != std::string::npos) page.replace(at, marker.size(), text);
  };
  // The data last: it may hold the other markers' text.
  put("@REPORT_STYLE@", report_assets::kReportCss);
  put("@REPORT_SCRIPT@", report_assets::kReportJs);
  put("@REPORT_DATA@", script_safe(data_json));
  return page;
}

std::string fs_text(const output_fs::FsError& error) {
  if (error.symlink) return output_fs::symlink_refusal(error.path);
  return fmt::format("{}: {}", error.path, common::os_error_text(error.code));
}

// Writes the page to `out` through a temporary name in its folder, renamed
// into place; the folder must exist.
std::expected<void, std::string> write_page(const std::string& out, std::string_view page) {
  const fs::path path(out);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(fmt::format("--out {}: names a folder, not a file", out));
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(fmt::format("--out {}: is a folder", out));
  auto dir = output_fs::Dir::open_path(folder);
  if (!dir) return std::unexpected(fs_text(dir.error()));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(page.data()), page.size());
  if (auto placed = output_fs::replace_file(*dir, name, bytes, nullptr); !placed) {
    return std::unexpected(fs_text(placed.error()));
  }
  return {};
}

int run_report(const ReportArgs& args) {
  ReportOptions options;
  if (args.command->count("--spawn-landblock") != 0) {
    const auto parsed = parse_number(args.spawn_text, std::numeric_limits<uint32_t>::max());
    if (!parsed) return usage_error(fmt::format("--spawn-landblock: bad number '{}'", args.spawn_text), "report");
    options.spawn_landblock = static_cast<uint32_t>(*parsed);
  }
  if (args.command->count("--trust") != 0) {
    auto key = load_public_key(args.trust);
    if (!key) return failed(key.error());
    options.trust = *key;
  }
  if (args.command->count("--release") != 0) options.release_id = args.release;

  auto data = gather_report(args.source, options);
  if (!data) return failed(data.error().message());
  const std::string page = render_page(report_json(*data));
  if (auto written = write_page(args.out, page); !written) return failed(written.error());
  return kExitOk;
}

}  // namespace

Command add_report(CLI::App& app) {
  auto args = std::make_shared<ReportArgs>();
  CLI::App* cmd = app.add_subcommand("report", "write one self-contained HTML page about a distribution's releases, "
                                               "boot pack and namespaces");
  args->command = cmd;
  cmd->add_option("SOURCE", args->source, "distribution directory, or its http(s):// or file:// URL")
      ->type_name("DIR|URL");
  cmd->add_option("--out", args->out, "the page to write (replaced when it exists; its folder must exist)")
      ->type_name("FILE.html");
  cmd->add_option("--trust", args->trust, "check the release records' signatures with this public key; the "
                                          "reported release must be signed by it")
      ->type_name("PUBKEY");
  cmd->add_option("--release", args->release, "report this kept release instead of the current one")->type_name("ID");
  cmd->add_option("--spawn-landblock", args->spawn_text, "landblock the boot pack is explained around (default 0xA9B4)")
      ->type_name("N");
  cmd->footer("The page loads nothing from anywhere when opened: its style, script and data are inside it.");
  return {cmd, [args] { return run_report(*args); }};
}

}  // namespace dist::cli
