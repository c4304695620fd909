#pragma once
// Key files on the command line (minisign's formats): read and parsed, or a
// one-line error naming the file.
#include <expected>
#include <string>

#include "release/signing.h"

namespace dist::cli {

std::expected<release::PublicKey, std::string> load_public_key(const std::string& path);
std::expected<release::SecretKey, std::string> load_secret_key(const std::string& path);

}  // namespace dist::cli
