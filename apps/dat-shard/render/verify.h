#pragma once
// The report of dat-shard verify: the summary line, the JSON object, or one
// line per problem, and the exit status that goes with it.
#include <functional>
#include <optional>
#include <string>

#include "dist/inspect/verify.h"

namespace dist::cli {

// The release a verify --trust/--release run checked, as its report shows it.
struct VerifiedRelease {
  std::string id;  // empty when no release record was read
  bool current = false;
  std::optional<std::string> signed_by;  // the key id, when the signature was checked
};

// Prints a verification report: the summary line, the JSON object, or one
// line per problem with its path shown through `where`; returns the exit
// status. `shown` names the distribution; `release`, when given, is named in
// the summary line and the JSON object.
int print_verify_report(const VerifyReport& report, const std::string& shown, bool json, bool show_links,
                        const std::function<std::string(const std::string&)>& where,
                        const VerifiedRelease* release = nullptr);

}  // namespace dist::cli
