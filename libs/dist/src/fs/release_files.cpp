/*
 * Small helpers that turn release and file-read failures into Error values and read distribution
 * files whole as text, reporting each failure against the relative path.
 */
#include "dist/fs/release_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/file.h"
#include "common/io.h"
#include "manifest/layout_paths.h"

namespace dist::release_files {

namespace fs = std::filesystem;
namespace paths = manifest::paths;

std::string qpath(const std::string& path) { return common::debug_quoted(path); }

Error release_error(const std::string& path, const release::ReleaseError& error) {
  return Error::corrupt(path, error.message());
}

// A refusal marked missing becomes a not-found error; every other refusal becomes a refused error,
// both carrying the refusal's text.
Error refusal_error(std::string_view path, const dist_files::Refusal& refusal) {
  if (refusal.missing) return Error::not_found(std::string(path), refusal.what);
  return Error::refused(std::string(path), refusal.what);
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Bytes are copied into the string unchanged; no encoding is checked.
std::expected<std::string, dist_files::Refusal> read_text(const fs::path& dir, std::string_view rel) {
  auto bytes = dist_files::read_whole(dir, rel);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, Error> read_required(const fs::path& dir, const std::string& rel) {
  auto text = read_text(dir, rel);
  if (!text) return std::unexpected(refusal_error(rel, text.error()));
  return std::move(*text);
}

// The release file name with the signature suffix appended.
std::string signature_name() { return std::string(paths::kReleaseFile) + std::string(paths::kSignatureSuffix); }

}  // namespace dist::release_files
