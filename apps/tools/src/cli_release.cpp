// keygen, diff, prune, the release of a shard run, and verify --trust/--release.
#include "cli_release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli_support.h"
#include "dist_remote.h"
#include "common/file.h"
#include "common/io.h"
#include "release/signing.h"
#include "release_ops.h"
#include "release_files.h"
#include "release_records.h"

namespace tools::cli {

namespace fs = std::filesystem;

namespace {

// Sends the finished text to stdout and routes a failed write through stdout_failed, so a reader
// that closed the pipe early still gets a success status.
int finish_output(std::string_view text) { return write_stdout(text) ? kExitOk : stdout_failed(); }

// A key file is a line or two; what is longer is cut off and refused by the parser.
constexpr size_t kKeyFileLimit = 1 << 16;

// Reads at most kKeyFileLimit bytes and returns them as text. A read error is prefixed with the
// path, so the caller can report it as a single line.
std::expected<std::string, std::string> read_key_file(const std::string& path) {
  auto bytes = common::read_file(path, kKeyFileLimit);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error().to_string()));
  return std::string(bytes->begin(), bytes->end());
}

// Creates `path` holding `text`, refusing an existing file (or link) there.
std::expected<void, std::string> create_exclusive(const std::string& path, const std::string& text, mode_t mode) {
  // Three failures are told apart: the file was created but writing it failed, something (a file
  // or a link) already exists at the path (EEXIST), or creating it failed for another reason.
  auto made = common::write_new_file(path, release_files::as_bytes(text), mode);
  if (made) return {};
  if (made.error().created) return std::unexpected(fmt::format("write {}: {}", path, made.error().error.to_string()));
  if (made.error().error.code() == EEXIST) return std::unexpected(fmt::format("{} exists; not overwriting it", path));
  return std::unexpected(fmt::format("create {}: {}", path, made.error().error.to_string()));
}

// Both paths are checked with lstat before any key is generated. An existing file, or even a
// dangling link, at either path refuses the run before anything is written; create_exclusive
// refuses it again at creation time.
int run_keygen(const std::string& secret_path, const std::string& public_path) {
  for (const std::string& p : {secret_path, public_path}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return failed(fmt::format("{} exists; not overwriting it", p));
  }
  // The comparison is only lexical, so "keys/a" and "keys/./a" match; paths that reach the same
  // file through links are not caught here.
  if (fs::path(secret_path).lexically_normal() == fs::path(public_path).lexically_normal()) {
    return failed("--secret-key and --public-key name the same file");
  }
  auto key = release::generate_secret_key();
  if (!key) return failed(key.error().message());
  // The secret key is written first and with mode 0600, before the public half exists.
  if (auto made = create_exclusive(secret_path, release::format_secret_key(*key), 0600); !made) return failed(made.error());
  // If the public key cannot be created, the secret key just written is unlinked, so a failed
  // keygen leaves no half of a pair behind.
  if (auto made = create_exclusive(public_path, release::format_public_key(key->public_half()), 0644); !made) {
    ::unlink(secret_path.c_str());
    return failed(made.error());
  }
  return finish_output(fmt::format("key {}: secret key {} (keep it private), public key {}\n",
                                   release::key_id_text(key->key_id), secret_path, public_path));
}

// The two operands are kept exactly as typed; each is resolved by open_diff_operand in run_diff.
struct DiffArgs {
  std::string old_operand;
  std::string new_operand;
  bool json = false;
  bool keys = false;
};

// Both operands must open before anything is compared; the first one that fails ends the command
// with its error. The diff is computed once and then printed either as JSON or as text.
int run_diff(const DiffArgs& args) {
  auto old_view = open_diff_operand(args.old_operand);
  if (!old_view) return failed(old_view.error().message());
  auto new_view = open_diff_operand(args.new_operand);
  if (!new_view) return failed(new_view.error().message());
  const ReleaseDiff diff = diff_releases(*old_view, *new_view);

  if (args.json) return finish_output(diff_json(*old_view, *new_view, diff, args.keys));

  std::string out;
  for (const auto& [label, v] : {std::pair<const char*, const ReleaseView*>{"old", &*old_view}, {"new", &*new_view}}) {
    out += fmt::format("{}: {} ({} layout, generated {})\n", label, v->id, v->flat ? "flat" : "catalog", v->generated_at);
  }
  // The first column is at least as wide as the header "namespace" (9). It grows to the longest
  // namespace name, so a 13-character name widens every row to 13.
  size_t width = 9;
  for (const auto& [ns, c] : diff.namespaces) width = std::max(width, ns.size());
  out += fmt::format("{:<{}}  {:>9}  {:>9}  {:>9}  {:>9}\n", "namespace", width, "added", "removed", "changed", "unchanged");
  for (const auto& [ns, c] : diff.namespaces) {
    out += fmt::format("{:<{}}  {:>9}  {:>9}  {:>9}  {:>9}\n", ns, width, c.added, c.removed, c.changed, c.unchanged);
  }
  out += fmt::format("download: {} files, {} bytes\n", diff.download_files, diff.download_bytes);
  // When the boot pack is unchanged, only the new size is printed.
  out += diff.boot_changed ? fmt::format("boot pack: changed, {} -> {} bytes\n", diff.old_boot_size, diff.new_boot_size)
                           : fmt::format("boot pack: unchanged, {} bytes\n", diff.new_boot_size);
  if (args.keys) {
    // One list in ascending key order, each key marked with what happened to it.
    std::vector<std::pair<std::string_view, char>> keys;
    for (const auto& k : diff.added) keys.emplace_back(k, '+');
    for (const auto& k : diff.removed) keys.emplace_back(k, '-');
    for (const auto& k : diff.changed) keys.emplace_back(k, '~');
    // Pairs sort by key first and by mark second, so the three lists merge into one ascending
    // list. Among marks, '+' sorts before '-', which sorts before '~'.
    std::sort(keys.begin(), keys.end());
    for (const auto& [key, mark] : keys) out += fmt::format("{} {}\n", mark, key);
  }
  return finish_output(out);
}

// keep stays 0 here; run() fills it from the validated --keep text before run_prune is called.
struct PruneArgs {
  std::string dir;
  uint32_t keep = 0;
  bool dry_run = false;
  bool json = false;
};

// In JSON mode, every result field is printed whether or not it is a dry run. In text mode, a dry
// run first lists each path to be removed, then prints the summary line, whose plurals follow the
// counts (1 release, 2 releases).
int run_prune(const PruneArgs& args) {
  PruneOptions options;
  options.keep = args.keep;
  options.dry_run = args.dry_run;
  auto result = prune_distribution(args.dir, options);
  if (!result) return failed(result.error().message());
  if (args.json) {
    nlohmann::ordered_json doc;
    doc["dry_run"] = args.dry_run;
    doc["kept"] = result->kept;
    doc["removed_releases"] = result->removed_releases;
    doc["removed"] = result->removed;
    doc["files"] = result->files;
    doc["links"] = result->links;
    doc["bytes"] = result->bytes;
    // The replace handler turns invalid UTF-8 (for example in a path) into replacement characters
    // instead of throwing.
    return finish_output(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  std::string out;
  if (args.dry_run) {
    for (const std::string& path : result->removed) out += path + "\n";
  }
  out += fmt::format("{} {} release{}, {} files, {} links, {} bytes; {} {} release{}\n",
                     args.dry_run ? "would remove" : "removed", result->removed_releases.size(),
                     result->removed_releases.size() == 1 ? "" : "s", result->files, result->links, result->bytes,
                     args.dry_run ? "would keep" : "kept", result->kept.size(), result->kept.size() == 1 ? "" : "s");
  return finish_output(out);
}

}  // namespace

// Errors from reading the file already name the path, and parse errors get the path prefixed here.
// Either way the caller receives a one-line error naming the file.
std::expected<release::PublicKey, std::string> load_public_key(const std::string& path) {
  auto text = read_key_file(path);
  if (!text) return std::unexpected(text.error());
  auto key = release::parse_public_key(*text);
  if (!key) return std::unexpected(fmt::format("{}: {}", path, key.error().message()));
  return *key;
}

// ---- subcommands ----

struct ReleaseCommands::State {
  // CLI11 fills the option fields below during parsing and keeps the subcommand pointers, so State
  // must outlive the parse; run() later tests each pointer to see which subcommand was chosen.
  CLI::App* keygen = nullptr;
  CLI::App* diff = nullptr;
  CLI::App* prune = nullptr;
  std::string secret_key;
  std::string public_key;
  DiffArgs diff_args;
  PruneArgs prune_args;
  // --keep is taken as text and parsed in run(), so a bad or zero count produces a usage error
  // that points at prune's help.
  std::string keep_text;
};

ReleaseCommands::ReleaseCommands(CLI::App& app) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.keygen = app.add_subcommand("keygen", "write an Ed25519 key pair for signing releases (minisign's file formats)");
  s.keygen->add_option("--secret-key", s.secret_key, "secret key file to create (unencrypted, mode 0600)")->type_name("FILE");
  s.keygen->add_option("--public-key", s.public_key, "public key file to create")->type_name("FILE");
  s.keygen->footer("Neither file may exist already.");

  s.diff = app.add_subcommand("diff", "what changed between two releases, and what a client must download");
  s.diff->add_option("OLD", s.diff_args.old_operand, "distribution folder or URL (its current release), or DIR/releases/ID, URL/releases/ID");
  s.diff->add_option("NEW", s.diff_args.new_operand, "distribution folder or URL (its current release), or DIR/releases/ID, URL/releases/ID");
  s.diff->add_flag("--json", s.diff_args.json, "print one JSON object");
  s.diff->add_flag("--keys", s.diff_args.keys, "also list every added (+), removed (-) and changed (~) shard key");

  s.prune = app.add_subcommand("prune", "remove old releases and the files only they reach");
  s.prune->add_option("DIR", s.prune_args.dir, "distribution directory");
  s.prune->add_option("--keep", s.keep_text, "releases to keep: the current one and N-1 newest others (N >= 1)")
      ->type_name("N");
  s.prune->add_flag("--dry-run", s.prune_args.dry_run, "list what would be removed (one path a line) and remove nothing");
  s.prune->add_flag("--json", s.prune_args.json, "print the result as one JSON object");
  s.prune->footer(
      "prune and shard take the lock DIR/.dat-shard.lock; when another of them holds it, the command fails at once "
      "(it does not wait). Temporary files of killed runs are removed once older than an hour.");
}

ReleaseCommands::~ReleaseCommands() = default;

// Checks keygen, then diff, then prune; a CLI::App tests true when its subcommand was chosen.
// Returning nothing lets the caller dispatch its other commands.
std::optional<int> ReleaseCommands::run() const {
  const State& s = *state_;
  if (*s.keygen) return run_keygen(s.secret_key, s.public_key);
  if (*s.diff) return run_diff(s.diff_args);
  if (*s.prune) {
    // parse_number is bounded by the uint32_t maximum, so the cast below cannot truncate. "--keep
    // 0" or "--keep x" ends with the usage status 2.
    const auto keep = parse_number(s.keep_text, std::numeric_limits<uint32_t>::max());
    if (!keep || *keep < 1) {
      return usage_error(fmt::format("--keep: bad count '{}' (expected a number, at least 1)", s.keep_text), "prune");
    }
    // A copy is filled in, because run() is const and cannot change the stored arguments.
    PruneArgs args = s.prune_args;
    args.keep = static_cast<uint32_t>(*keep);
    return run_prune(args);
  }
  return std::nullopt;
}

// ---- shard ----

struct ShardRelease::State {
  // Once begin() acquires the lock, it stays held until this object is destroyed, so it spans
  // finish_flat or finish_catalog. key is empty unless --sign-key was given.
  std::optional<DistributionLock> lock;
  std::optional<release::SecretKey> key;
};

ShardRelease::ShardRelease() : state_(std::make_unique<State>()) {}
ShardRelease::~ShardRelease() = default;

std::optional<int> ShardRelease::begin(const ShardArgs& args, DatShardOptions& options) {
  // Reproducible builds: SOURCE_DATE_EPOCH, when set, is the time of the run.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    const std::string text(epoch);
    // Only 1 to 12 decimal digits are accepted, which always fits int64_t, so stoll cannot throw.
    // A set but empty variable is treated as unset.
    const bool digits = text.size() <= 12 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      return failed(fmt::format("SOURCE_DATE_EPOCH '{}' is not a count of seconds since 1970-01-01 UTC", text));
    }
    const int64_t seconds = std::stoll(text);
    // The clock always returns the same captured value: with SOURCE_DATE_EPOCH=12345, every
    // timestamp the run takes is 12345.
    options.clock = [seconds] { return seconds; };
  }
  if (!args.sign_key.empty()) {
    auto text = read_key_file(args.sign_key);
    if (!text) return failed(text.error());
    auto key = release::parse_secret_key(*text);
    if (!key) return failed(fmt::format("{}: {}", args.sign_key, key.error().message()));
    // The key is read and parsed before the output directory is created or locked, so a bad key
    // file fails the run before anything is touched.
    state_->key = *key;
  }
  // The lock lives in the output directory; when that cannot be made or
  // written, the run itself fails and reports why.
  std::error_code ec;
  fs::create_directories(args.out_dir, ec);
  if (!fs::is_directory(args.out_dir, ec) || ::access(args.out_dir.c_str(), W_OK) != 0) return std::nullopt;
  // A lock held by another prune or shard run makes begin() fail at once with that lock's error.
  // Returning nothing here means the caller proceeds.
  auto lock = DistributionLock::acquire(args.out_dir);
  if (!lock) return failed(lock.error().message());
  state_->lock.emplace(std::move(*lock));
  return std::nullopt;
}

std::optional<int> ShardRelease::finish_flat(const ShardArgs& args, const manifest::Manifest& m) {
  // The release is signed when --sign-key supplied a key; otherwise a null key is passed.
  // Returning nothing means the write succeeded.
  auto written = write_release(args.out_dir, published_flat(m), state_->key ? &*state_->key : nullptr);
  if (!written) return failed(written.error().message());
  return std::nullopt;
}

std::optional<int> ShardRelease::finish_catalog(const ShardArgs& args, const manifest::ManifestV2& m) {
  // Same as finish_flat, but the release is built from the catalog manifest.
  auto written = write_release(args.out_dir, published_catalog(m), state_->key ? &*state_->key : nullptr);
  if (!written) return failed(written.error().message());
  return std::nullopt;
}

}  // namespace tools::cli
