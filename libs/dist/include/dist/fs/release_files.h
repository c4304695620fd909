#pragma once
// Small pieces the release files share (writing, reading, views): quoting a
// path for a message, a release error on a path, whole-file reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "dist/error.h"
#include "dist/fs/untrusted_dir.h"
#include "release/record.h"

namespace dist::release_files {

std::string qpath(const std::string& path);

// A release record that does not read, as a Corrupt error naming it.
Error release_error(const std::string& path, const release::ReleaseError& error);

// Why a path of a distribution could not be read, as an error naming it:
// NotFound for a missing file, Refused otherwise.
Error refusal_error(std::string_view path, const dist_files::Refusal& refusal);

std::span<const uint8_t> as_bytes(std::string_view text);

// The whole file `rel` beneath `dir`, read as a hostile folder is read
// (untrusted_dir.h: no link followed out, only a regular file, at most
// kMaxInMemory bytes), or why not.
std::expected<std::string, dist_files::Refusal> read_text(const std::filesystem::path& dir, std::string_view rel);

// The same, failing with "<rel>: <why>" when it cannot be read.
std::expected<std::string, Error> read_required(const std::filesystem::path& dir, const std::string& rel);

// "release.json.minisig": the record's signature file name.
std::string signature_name();

}  // namespace dist::release_files
