#pragma once
// What `dat-shard report` shows about a distribution, gathered by the
// operations behind info, diff and explain, never counted another way:
//
//   - the release reported (the current one, or a kept one by id): its
//     description as `info` gives it (describe_distribution, or over a URL the
//     client's reading), and whether its record is signed, with the signature
//     checked when a key is trusted;
//   - its boot pack explained (explain_boot_pack over the distribution's
//     records, as `explain --dist` runs it);
//   - the kept releases, oldest first, each with the counts of its record and
//     what `diff` reports against the kept release before it.
//
// A directory lists its kept releases (releases/<id>/); at a URL they are
// found by following each record's `previous` from the current release until
// one is absent (pruned). Nothing here renders; report_json is the data as the
// page embeds it.
//
// Runs on the calling thread (transfers inside are concurrent); errors are
// values (Error) whose text names the file or URL.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "dist/inspect/info.h"
#include "dist/error.h"
#include "dist/inspect/explain.h"
#include "release/signing.h"

namespace dist::cli {

struct ReportOptions {
  std::optional<release::PublicKey> trust;  // every record's signature is checked; the reported one must verify
  std::optional<std::string> release_id;    // report this kept release instead of the current one
  uint32_t spawn_landblock = 0xA9B4;        // the landblock the boot pack is explained around
  size_t top_models = 10;                   // heaviest placed models listed
};

// A release record's signature as the report found it.
enum class SignatureState : uint8_t {
  Unsigned,   // no signature file beside the record
  Unchecked,  // a signature file, not checked: no key trusted
  Verified,   // verified with the trusted key, its trusted comment naming the record
  Invalid,    // present but not verifying with the trusted key (kept releases only)
};

// "not signed", "signed, not checked", "signed, verified", "signature does not verify".
std::string signature_state_text(SignatureState state);

// One kept release.
struct ReportRelease {
  std::string id;
  std::string generated_at;
  bool flat = false;
  uint64_t record_count = 0;  // as its record states them
  uint64_t shard_count = 0;
  uint64_t shard_bytes = 0;
  uint64_t boot_size = 0;
  SignatureState signature = SignatureState::Unsigned;
  bool current = false;  // the release release.json names
  // diff_json of the kept release before it and this one (what a client of
  // that release downloads); nothing for the oldest.
  std::optional<std::string> diff_from_previous;
};

// How many bytes of the boot pack one reason brought in records of one type.
struct ReasonTypeTally {
  std::string reason;  // reason_class_name
  std::string type;    // record_type_name
  uint64_t records = 0;
  uint64_t present = 0;
  uint64_t bytes = 0;
};

struct ReportData {
  std::string source;                      // as given
  DistInfo info;                           // the reported release, as `info` describes it
  std::optional<std::string> current_id;   // the release release.json names, when there is one
  SignatureState signature = SignatureState::Unsigned;  // of the reported release's record
  std::optional<std::string> trusted_key;  // key id text of the trusted key
  BootExplanation boot;
  std::optional<std::string> boot_note;    // the boot pack does not hold exactly the explained records
  size_t top_models = 10;
  std::vector<ReportRelease> releases;     // oldest first
};

std::expected<ReportData, Error> gather_report(const std::string& source, const ReportOptions& options);

// The boot pack's kept records counted by (reason, record type): reasons in
// the order of BootExplanation::by_reason, types by name within each.
std::vector<ReasonTypeTally> tally_by_reason_and_type(const BootExplanation& boot);

// At most this many missing keys are listed in report_json (all are counted).
inline constexpr size_t kReportMissingListed = 200;

// The report's data as one JSON object (docs/report.md): "info" is info_json,
// "explain" is explain_json without its per-record list and with at most
// kReportMissingListed missing keys, each release's "diff_from_previous" is
// diff_json. Compact, ending in a newline.
std::string report_json(const ReportData& data);

}  // namespace dist::cli
