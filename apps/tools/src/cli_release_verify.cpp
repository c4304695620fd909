// verify with --trust or --release: the release checked, its report printed.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "cli_release.h"
#include "cli_support.h"

namespace tools::cli {

namespace fs = std::filesystem;

int run_verify_release(const VerifyArgs& args, const RemoteReleaseVerify& remote) {
  ReleaseVerifyOptions options;
  if (!args.trust.empty()) {
    auto key = load_public_key(args.trust);
    if (!key) return failed(key.error());
    options.trust = *key;
  }
  if (!args.release.empty()) options.release_id = args.release;
  ProgressLine progress(args.quiet ? ProgressMode::None : args.progress);
  std::function<std::string(const std::string&)> where;
  ReleaseVerifyReport result;
  if (remote) {
    std::string root;
    auto checked = remote(options, progress.sink(), root);
    progress.clear();
    if (!checked) return failed(checked.error());
    result = std::move(*checked);
    where = [root](const std::string& path) { return root + path; };
  } else {
    result = verify_release(args.dir, options, progress.sink());
    progress.clear();
    where = [dir = fs::path(args.dir)](const std::string& path) { return (dir / path).string(); };
  }
  const VerifyReport& report = result.report;

  std::string out;
  if (args.json) {
    nlohmann::ordered_json doc;
    doc["ok"] = report.ok();
    doc["release"] = result.id.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(result.id);
    doc["current"] = result.current;
    doc["signed"] = result.signature_ok;
    doc["layout"] = report.layout ? nlohmann::ordered_json(layout_name(*report.layout)) : nlohmann::ordered_json();
    doc["record_count"] = report.record_count;
    doc["shard_count"] = report.shard_count;
    doc["namespace_count"] = report.namespace_count;
    doc["link_count"] = report.link_count;
    doc["boot_record_count"] = report.boot_record_count;
    doc["problems"] = nlohmann::ordered_json::array();
    for (const auto& p : report.problems) doc["problems"].push_back({{"path", p.path}, {"problem", p.what}});
    out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else if (report.ok()) {
    std::string links;
    if (report.layout == DistributionLayout::Catalog && result.current && !remote) links = fmt::format(", {} links", report.link_count);
    std::string signer;
    if (result.signature_ok) signer = fmt::format(", signed by key {}", release::key_id_text(options.trust->key_id));
    out = fmt::format("ok: {}: release {} ({}){}: {} layout, {} records, {} shards, {} namespaces{}, boot pack with {} records\n",
                      args.dir, result.id, result.current ? "current" : "kept", signer, layout_name(*report.layout),
                      report.record_count, report.shard_count, report.namespace_count, links, report.boot_record_count);
  } else {
    for (const auto& p : report.problems) out += fmt::format("{}: {}\n", where(p.path), p.what);
  }
  if (!write_stdout(out) && !stdout_reader_gone()) return stdout_failed();
  if (report.ok()) return kExitOk;
  const auto& first = report.problems.front();
  return failed(fmt::format("{}: {} problem{} found; first: {}: {}", args.dir, report.problems.size(),
                            report.problems.size() == 1 ? "" : "s", first.path, first.what));
}

}  // namespace tools::cli
