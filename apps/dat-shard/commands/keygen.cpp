// dat-shard keygen: an Ed25519 key pair for signing releases.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/command.h"
#include "common/file.h"
#include "release/signing.h"
#include "support/output.h"

namespace dist::cli {

namespace {

namespace fs = std::filesystem;

// A byte view over the text's own storage, valid only while that text lives.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

int finish_output(std::string_view text) { return write_stdout(text) ? kExitOk : stdout_failed(); }

// Creates `path` holding `text`, refusing an existing file (or link) there.
std::expected<void, std::string> create_exclusive(const std::string& path, const std::string& text, mode_t mode) {
  // The error tells two cases apart. In the first, the file was created but writing it failed. In
  // the second, creation itself failed, and EEXIST, meaning something is already at the path, gets
  // its own message.
  auto made = common::write_new_file(path, as_bytes(text), mode);
  if (made) return {};
  if (made.error().created) return std::unexpected(fmt::format("write {}: {}", path, made.error().error.to_string()));
  if (made.error().error.code() == EEXIST) return std::unexpected(fmt::format("{} exists; not overwriting it", path));
  return std::unexpected(fmt::format("create {}: {}", path, made.error().error.to_string()));
}

// Both paths are checked with lstat before a key is generated, so an existing file or a dangling
// link refuses the command without creating anything. create_exclusive refuses an existing path
// again at creation time.
int run_keygen(const std::string& secret_path, const std::string& public_path) {
  for (const std::string& p : {secret_path, public_path}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return failed(fmt::format("{} exists; not overwriting it", p));
  }
  // The comparison is purely lexical: "keys/./k" and "keys/k" are caught as the same file.
  if (fs::path(secret_path).lexically_normal() == fs::path(public_path).lexically_normal()) {
    return failed("--secret-key and --public-key name the same file");
  }
  auto key = release::generate_secret_key();
  if (!key) return failed(key.error().message());
  // The secret key is written first with mode 0600, owner read and write only.
  if (auto made = create_exclusive(secret_path, release::format_secret_key(*key), 0600); !made) return failed(made.error());
  // If the public key cannot be created, the secret key just written is removed, so no half pair
  // is left behind.
  if (auto made = create_exclusive(public_path, release::format_public_key(key->public_half()), 0644); !made) {
    ::unlink(secret_path.c_str());
    return failed(made.error());
  }
  // The summary names the key by its key id and repeats both paths.
  return finish_output(fmt::format("key {}: secret key {} (keep it private), public key {}\n",
                                   release::key_id_text(key->key_id), secret_path, public_path));
}

// Both paths are required through first_missing in cli.cpp.
struct KeygenArgs {
  std::string secret_key;
  std::string public_key;
};

}  // namespace

Command add_keygen(CLI::App& app) {
  auto args = std::make_shared<KeygenArgs>();
  CLI::App* cmd = app.add_subcommand("keygen", "write an Ed25519 key pair for signing releases (minisign's file formats)");
  cmd->add_option("--secret-key", args->secret_key, "secret key file to create (unencrypted, mode 0600)")->type_name("FILE");
  cmd->add_option("--public-key", args->public_key, "public key file to create")->type_name("FILE");
  cmd->footer("Neither file may exist already.");
  return {cmd, [args] { return run_keygen(args->secret_key, args->public_key); }};
}

}  // namespace dist::cli
