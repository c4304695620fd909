/*
 * Collects what the report shows and turns it into one JSON object. gather_report checks the
 * requested release id and opens a fetcher on the directory or URL. It reads the current release
 * and the reported one to settle the signature state. It fills the description and boot
 * explanation through describe_local or describe_remote. Each kept release is then read with
 * fetch_kept, opened as a diff operand and diffed against the one listed before it. report_json
 * parses the info, explain and diff JSON renderings back and nests them, trimming the explanation.
 */
#include "render/report_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "client/distribution.h"
#include "client/release.h"
#include "common/try.h"
#include "dist/inspect/index.h"
#include "dist/inspect/remote.h"
#include "manifest/layout_paths.h"
#include "release/record.h"
#include "dist/inspect/release_ops.h"
#include "render/diff.h"
#include "render/explain.h"
#include "render/info.h"

namespace dist::cli {

namespace {

namespace fs = std::filesystem;
namespace paths = manifest::paths;
using Json = nlohmann::ordered_json;

// The most kept releases followed back from the current one over a URL: a
// server that invents an endless chain of records ends the walk here.
constexpr size_t kMaxRemoteReleases = 10000;

// Every client failure becomes a remote Error carrying the client's text.
Error client_failure(const client::ClientError& error) { return Error::remote(error.to_string()); }

// NoRelease is treated in several places as an absent release rather than a failure.
bool no_release(const client::ClientError& error) { return error.kind() == client::ClientError::Kind::NoRelease; }

// A checked signature counts as verified. Otherwise a signature that is present but unchecked
// gives Unchecked, and no signature gives Unsigned.
SignatureState state_of(const client::FetchedRelease& fetched) {
  if (fetched.signature_checked) return SignatureState::Verified;
  return fetched.signature ? SignatureState::Unchecked : SignatureState::Unsigned;
}

// Pairs the fetched record with the state fetch_kept decided. That state can be Invalid, which
// state_of never returns.
struct KeptRelease {
  client::FetchedRelease fetched;
  SignatureState signature = SignatureState::Unsigned;
};

// A kept release's record. With a trusted key its signature is checked; one
// that does not verify marks the release Invalid (and none, Unsigned) instead
// of failing the report: only the reported release must verify.
std::expected<KeptRelease, Error> fetch_kept(client::Fetcher& fetcher, const std::string& id,
                                                const std::optional<release::PublicKey>& key) {
  // With a key, the checked fetch is tried first. Only a Signature error falls through to the
  // unchecked fetch below; any other error ends the report.
  if (key) {
    auto checked = client::fetch_release(fetcher, client::ReleaseTrust{key, id});
    if (checked) return KeptRelease{std::move(*checked), SignatureState::Verified};
    if (checked.error().kind() != client::ClientError::Kind::Signature) {
      return std::unexpected(client_failure(checked.error()));
    }
  }
  auto plain = client::fetch_release(fetcher, client::ReleaseTrust{std::nullopt, id});
  if (!plain) return std::unexpected(client_failure(plain.error()));
  // With a key, this line is reached only after a Signature failure. A signature present then
  // means Invalid, and none means Unsigned through state_of. Without a key, state_of gives
  // Unchecked or Unsigned.
  const SignatureState state = key && plain->signature ? SignatureState::Invalid : state_of(*plain);
  return KeptRelease{std::move(*plain), state};
}

// The kept releases a server still has: the current one and those its
// records name as `previous`, back to the first that is absent; and the
// reported one.
std::expected<std::vector<std::string>, Error> remote_release_ids(client::Fetcher& fetcher,
                                                                      const std::optional<release::ReleaseRecord>& current,
                                                                      const std::optional<std::string>& reported) {
  // The set removes duplicates and sorts, so the result is in id order, not walk order. The
  // reported id is included even when the walk never reaches it.
  std::set<std::string> ids;
  if (reported) ids.insert(*reported);
  if (current) {
    ids.insert(current->id);
    std::optional<std::string> next = current->previous;
    // `walked` counts the current release. The loop stops when `previous` is empty, when an id was
    // already seen (a cycle, or the reported one), or at the cap: the current release plus at most
    // 9999 fetched.
    size_t walked = 1;
    while (next && !ids.contains(*next) && walked < kMaxRemoteReleases) {
      // Fetched unchecked, since only its `previous` link is needed here; signatures are judged
      // later by fetch_kept.
      auto fetched = client::fetch_release(fetcher, client::ReleaseTrust{std::nullopt, *next});
      if (!fetched) {
        if (no_release(fetched.error())) break;  // pruned: the history ends
        return std::unexpected(client_failure(fetched.error()));
      }
      ids.insert(*next);
      next = fetched->record.previous;
      ++walked;
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Where `diff` reads kept release `id` of `source`.
std::string release_operand(const std::string& source, bool remote, const std::string& id) {
  if (!remote) return (fs::path(source) / paths::kReleasesDir / id).string();
  return fmt::format("{}{}{}/{}", source, source.ends_with('/') ? "" : "/", paths::kReleasesDir, id);
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// info, explain: the reported release of a directory. A kept release is read
// from its folder (manifest, catalogs, boot pack copies), its shards from the
// root.
std::expected<void, Error> describe_local(const ReportOptions& options, ReportData& data) {
  // The index is read from the reported release's folder, but its dir is reset to the root because
  // shards live only at the root. The boot note compares the explanation with the boot pack copy
  // inside the reported folder.
  const fs::path root(data.source);
  const fs::path reported = options.release_id ? root / paths::kReleasesDir / *options.release_id : root;
  data.info = TRY(describe_distribution(reported));
  DistIndex index = TRY(read_dist_index(reported));
  index.dir = root;
  const DistStore store(index);
  data.boot = explain_boot_pack(store, options.spawn_landblock);
  data.boot_note = boot_pack_disagreement(data.boot, reported / index.boot_url);
  return {};
}

// info, explain: the reported release at a URL.
std::expected<void, Error> describe_remote(const ReportOptions& options, ReportData& data) {
  // The current release at a URL is described and explained by the remote helpers directly.
  if (!options.release_id) {
    data.info = TRY(describe_remote_distribution(data.source));
    RemoteExplanation explained = TRY(explain_remote_distribution(data.source, options.spawn_landblock));
    data.boot = std::move(explained.explanation);
    data.boot_note = std::move(explained.note);
    return {};
  }
  // A kept release: opened through its record, its copies pinned to it.
  auto opened = client::open_release(data.source, client::Options{},
                                     client::ReleaseTrust{options.trust, options.release_id});
  // The reported release already passed its trust check in gather_report. Any failure to open it
  // ends the report.
  if (!opened) return std::unexpected(client_failure(opened.error()));
  client::Distribution& dist = opened->distribution;
  const DistIndex index = TRY(remote_dist_index(dist));
  // The description comes from the index summary, the release record's text and whether a
  // signature exists. A boot pack that fails to open is recorded in boot_problem instead of
  // failing the report.
  data.info = summarize_dist_index(index);
  take_release_record(as_text(opened->release.bytes), data.info);
  data.info.signature_present = opened->release.signature.has_value();
  if (auto boot = dist.boot_pack()) {
    take_boot_index(*boot, data.info);
  } else {
    data.info.boot_problem = boot.error().to_string();
  }
  RemoteExplanation explained = explain_opened_distribution(dist, index, options.spawn_landblock);
  data.boot = std::move(explained.explanation);
  data.boot_note = std::move(explained.note);
  return {};
}

// Our own renderings read back; they are valid JSON (invalid UTF-8 was
// replaced when they were written).
Json parse_ours(const std::string& text) { return Json::parse(text, nullptr, false); }

}  // namespace

std::string signature_state_text(SignatureState state) {
  switch (state) {
    case SignatureState::Unsigned: return "not signed";
    case SignatureState::Unchecked: return "signed, not checked";
    case SignatureState::Verified: return "signed, verified";
    case SignatureState::Invalid: return "signature does not verify";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

std::expected<ReportData, Error> gather_report(const std::string& source, const ReportOptions& options) {
  // The id's form is checked before anything is fetched.
  if (options.release_id && !release::is_release_id(*options.release_id)) {
    return std::unexpected(Error::invalid(
        fmt::format("'{}' is not a release id (like 20261212T183000Z-3fa2c1b0d4e5)", *options.release_id)));
  }
  ReportData data;
  data.source = source;
  data.top_models = options.top_models;
  if (options.trust) data.trusted_key = release::key_id_text(options.trust->key_id);
  const bool remote = client::is_url(source);

  auto fetcher = client::Fetcher::create(source);
  if (!fetcher) return std::unexpected(client_failure(fetcher.error()));

  // The current release; its signature is the one checked unless another
  // release is reported. Without a trusted key a distribution may have none.
  const bool check_current = options.trust && !options.release_id;
  std::optional<release::ReleaseRecord> current;
  auto pointer = client::fetch_release(*fetcher, client::ReleaseTrust{check_current ? options.trust : std::nullopt,
                                                                      std::nullopt});
  if (pointer) {
    current = pointer->record;
    data.current_id = pointer->record.id;
    if (!options.release_id) data.signature = state_of(*pointer);
  } else if (!no_release(pointer.error()) || check_current) {
    return std::unexpected(client_failure(pointer.error()));
  }
  if (options.release_id) {
    // Fetched with the trust, so a signature that does not verify ends the report here. A missing
    // release becomes not_found.
    auto reported = client::fetch_release(*fetcher, client::ReleaseTrust{options.trust, options.release_id});
    if (!reported) {
      if (no_release(reported.error())) {
        return std::unexpected(Error::not_found({}, fmt::format("no release {} in {}", *options.release_id, source)));
      }
      return std::unexpected(client_failure(reported.error()));
    }
    data.signature = state_of(*reported);
  }

  TRY_VOID(remote ? describe_remote(options, data) : describe_local(options, data));

  // For a URL, the ids come from the `previous` walk; for a directory, from its kept-release
  // folders.
  const std::vector<std::string> ids =
      remote ? TRY(remote_release_ids(*fetcher, current, options.release_id)) : TRY(list_releases(source));
  std::optional<ReleaseView> previous;
  // `previous` holds the view of the entry before, so the first entry gets no diff and each later
  // one is diffed against its predecessor in this list.
  for (const std::string& id : ids) {
    KeptRelease kept = TRY(fetch_kept(*fetcher, id, options.trust));
    ReleaseView view = TRY(open_diff_operand(release_operand(source, remote, id)));
    const release::ReleaseRecord& record = kept.fetched.record;
    ReportRelease entry;
    entry.id = record.id;
    entry.generated_at = record.generated_at;
    entry.flat = record.layout == "flat";
    entry.record_count = record.record_count;
    entry.shard_count = record.shard_count;
    entry.shard_bytes = record.shard_bytes;
    entry.boot_size = record.boot_pack.size;
    entry.signature = kept.signature;
    // Marked by comparing ids. With no current release, no entry is marked current.
    entry.current = current && current->id == id;
    if (previous) entry.diff_from_previous = diff_json(*previous, view, diff_releases(*previous, view), false);
    data.releases.push_back(std::move(entry));
    previous = std::move(view);
  }
  return data;
}

// The map keyed by (reason, type) sorts types by name within each reason. Rows are emitted in
// by_reason order, so a reason absent from by_reason is not emitted. A missing record adds to
// `records` only.
std::vector<ReasonTypeTally> tally_by_reason_and_type(const BootExplanation& boot) {
  std::map<std::pair<std::string, std::string>, ReasonTypeTally> cells;
  for (const KeptRecord& record : boot.records) {
    const std::string reason = reason_class_name(record);
    const std::string type = record_type_name(record.key);
    ReasonTypeTally& cell = cells[{reason, type}];
    cell.reason = reason;
    cell.type = type;
    ++cell.records;
    if (record.present()) {
      ++cell.present;
      cell.bytes += *record.size;
    }
  }
  std::vector<ReasonTypeTally> out;
  for (const Tally& reason : boot.by_reason) {
    for (auto& [key, cell] : cells) {
      if (key.first == reason.name) out.push_back(cell);
    }
  }
  return out;
}

std::string report_json(const ReportData& data) {
  Json doc;
  doc["source"] = data.source;
  doc["current_release"] = data.current_id ? Json(*data.current_id) : Json();
  doc["signature"] = {{"state", signature_state_text(data.signature)},
                      {"trusted_key", data.trusted_key ? Json(*data.trusted_key) : Json()}};
  doc["info"] = parse_ours(info_json(data.info));

  Json explain = parse_ours(explain_json(data.boot, data.top_models));
  // Drops the per-record list. Missing keys beyond kReportMissingListed are cut: 250 missing keep
  // the first 200, while the counts elsewhere in the explanation stay whole.
  explain.erase("records");
  Json& missing = explain["missing"];
  if (missing.size() > kReportMissingListed) {
    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(kReportMissingListed), missing.end());
  }
  doc["explain"] = std::move(explain);
  doc["boot_note"] = data.boot_note ? Json(*data.boot_note) : Json();
  doc["boot_by_reason_and_type"] = Json::array();
  for (const ReasonTypeTally& t : tally_by_reason_and_type(data.boot)) {
    doc["boot_by_reason_and_type"].push_back(
        {{"reason", t.reason}, {"type", t.type}, {"records", t.records}, {"present", t.present}, {"bytes", t.bytes}});
  }

  doc["releases"] = Json::array();
  for (const ReportRelease& r : data.releases) {
    doc["releases"].push_back({{"id", r.id},
                               {"generated_at", r.generated_at},
                               {"layout", r.flat ? "flat" : "catalog"},
                               {"record_count", r.record_count},
                               {"shard_count", r.shard_count},
                               {"shard_bytes", r.shard_bytes},
                               {"boot_pack_size", r.boot_size},
                               {"signature", signature_state_text(r.signature)},
                               {"current", r.current},
                               {"diff_from_previous", r.diff_from_previous ? parse_ours(*r.diff_from_previous) : Json()}});
  }
  // Compact output (indent -1), with invalid UTF-8 replaced.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace dist::cli
