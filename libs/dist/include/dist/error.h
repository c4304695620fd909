#pragma once
// The errors of libs/dist.
//
// ToolError is the error of the shard stage's entries (read_input_bundle,
// the layouts, the boot pack, the pipeline): its kinds and messages are
// those entries' contract. Lower-layer errors are mostly folded into the
// text of a Validation error ("create shards dir \"x\": <os error text>");
// DatOpen and QraWrite keep the path they concern apart from the message.
//
// Error is the error of everything else the library does with a
// distribution (release records, reading, checking, diff, mirror, prune,
// the lock): a kind a caller branches on, the root-relative or local path
// it concerns, and what is wrong with it. Only the command line turns it
// into text (message()).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io.h"
#include "dat/error.h"

namespace dist {

class ToolError {
 public:
  // In declaration order; kind_name() gives the name used in the debug form.
  enum class Kind {
    DatOpen,           // opening the input archive or a DAT file failed
    DatRead,           // reading one record failed (id + DatError); raised by nothing today
    QraWrite,          // writing the boot archive failed
    Io,                // a bare operating-system I/O failure; raised by nothing today
    ProgressTemplate,  // a progress display's style template was rejected
    Validation,        // every other failure, with a formatted message
    AssetDerivation,   // deriving an asset failed; raised by nothing today
  };

  static ToolError dat_open(std::filesystem::path path, std::string message);
  static ToolError dat_read(uint32_t id, dat::DatError source);
  static ToolError qra_write(std::filesystem::path path, std::string message);
  static ToolError io(common::IoError error);
  static ToolError progress_template(std::string message);
  static ToolError validation(std::string message);
  static ToolError asset_derivation(std::string message);

  Kind kind() const { return kind_; }
  const char* kind_name() const;

  // Payload accessors; each is meaningful only for the kinds named.
  const std::filesystem::path& path() const { return path_; }  // DatOpen, QraWrite
  // The message payload: DatOpen, QraWrite, ProgressTemplate, Validation, AssetDerivation.
  const std::string& text() const { return text_; }
  uint32_t id() const { return id_; }                                           // DatRead
  const dat::DatError* dat_error() const { return dat_ ? &*dat_ : nullptr; }    // DatRead
  const common::IoError* io_error() const { return io_ ? &*io_ : nullptr; }     // Io

  // One-line human text, as a command line prints it:
  //   Validation, ProgressTemplate, AssetDerivation: the message itself;
  //   DatOpen, QraWrite: path + ": " + message;
  //   DatRead: "read 0x<id lower hex>: " + the DatError's display text;
  //   Io: the I/O error's display text.
  std::string message() const;

  // Diagnostic form: the kind name and its payload, e.g.
  //   Validation("--eor-portal or --input required")
  //   DatOpen { path: "x.qra", message: "Invalid magic for format: QRA" }
  //   DatRead { id: 16, source: NotFound(16) }
  //   Io(Os { code: 2, ... })
  std::string debug_string() const;

 private:
  explicit ToolError(Kind kind) : kind_(kind) {}
  ToolError(Kind kind, std::string text, std::filesystem::path path = {})
      : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string text_;
  uint32_t id_ = 0;
  std::optional<dat::DatError> dat_;
  std::optional<common::IoError> io_;
};

class Error {
 public:
  enum class Kind {
    NotFound,    // a file, release or distribution that is not there
    FileSystem,  // an operating-system failure on `path` (errno in code())
    Refused,     // a path that may not be used: a symbolic link, a non-regular file, a file over its limit
    Corrupt,     // a file that does not parse, or does not match what names it
    Trust,       // a signature that is missing or does not verify with the trusted key
    Invalid,     // an argument that cannot be right: a malformed release id, an operand that is no distribution
    Busy,        // the distribution lock is held by another process
    Remote,      // a transfer failed; the client library's message is `what`
    Shard,       // the shard stage failed: the ToolError, kept whole
  };

  static Error not_found(std::string path, std::string what = "missing") {
    return Error(Kind::NotFound, std::move(path), std::move(what));
  }
  static Error file_system(std::string path, std::string what, int code) {
    Error e(Kind::FileSystem, std::move(path), std::move(what));
    e.code_ = code;
    return e;
  }
  static Error refused(std::string path, std::string what) { return Error(Kind::Refused, std::move(path), std::move(what)); }
  static Error corrupt(std::string path, std::string what) { return Error(Kind::Corrupt, std::move(path), std::move(what)); }
  static Error trust(std::string path, std::string what) { return Error(Kind::Trust, std::move(path), std::move(what)); }
  static Error invalid(std::string what) { return Error(Kind::Invalid, {}, std::move(what)); }
  static Error busy(std::string path, std::string what) { return Error(Kind::Busy, std::move(path), std::move(what)); }
  static Error remote(std::string what) { return Error(Kind::Remote, {}, std::move(what)); }
  static Error shard(ToolError error);

  Kind kind() const { return kind_; }
  // The path concerned (root-relative inside a distribution, or a local
  // path); empty when the error concerns no one file.
  const std::string& path() const { return path_; }
  const std::string& what() const { return what_; }
  int code() const { return code_; }                                       // FileSystem
  const ToolError* shard_error() const { return shard_ ? &*shard_ : nullptr; }  // Shard

  // One line: "<path>: <what>", or <what> alone when there is no path.
  std::string message() const;

 private:
  Error(Kind kind, std::string path, std::string what) : kind_(kind), path_(std::move(path)), what_(std::move(what)) {}

  Kind kind_;
  std::string path_;
  std::string what_;
  int code_ = 0;
  std::optional<ToolError> shard_;
};

}  // namespace dist
