#include "support/keys.h"

#include <fmt/format.h>

#include "common/file.h"

namespace dist::cli {

namespace {

// A key file is a line or two; what is longer is cut off and refused by the parser.
constexpr size_t kKeyFileLimit = 1 << 16;

std::expected<std::string, std::string> read_key_file(const std::string& path) {
  auto bytes = common::read_file(path, kKeyFileLimit);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error().to_string()));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<release::PublicKey, std::string> load_public_key(const std::string& path) {
  auto text = read_key_file(path);
  if (!text) return std::unexpected(text.error());
  auto key = release::parse_public_key(*text);
  if (!key) return std::unexpected(fmt::format("{}: {}", path, key.error().message()));
  return *key;
}

std::expected<release::SecretKey, std::string> load_secret_key(const std::string& path) {
  auto text = read_key_file(path);
  if (!text) return std::unexpected(text.error());
  auto key = release::parse_secret_key(*text);
  if (!key) return std::unexpected(fmt::format("{}: {}", path, key.error().message()));
  return *key;
}

}  // namespace dist::cli
