/*
 * Builds and formats the two error types of the distribution tools. Each ToolError factory sets a
 * Kind and only the members that kind reads: a path and text, a DAT id with its DatError, an
 * IoError, or text alone. message gives the user-facing text, and debug_string gives a structured
 * form headed by the kind name. Error::shard wraps a ToolError, taking its message as the Error's
 * text and keeping the ToolError itself.
 */
#include "dist/error.h"

#include <fmt/format.h>

namespace dist {

ToolError ToolError::dat_open(std::filesystem::path path, std::string message) {
  return ToolError(Kind::DatOpen, std::move(message), std::move(path));
}

ToolError ToolError::dat_read(uint32_t id, dat::DatError source) {
  ToolError e(Kind::DatRead);
  e.id_ = id;
  e.dat_ = std::move(source);
  return e;
}

ToolError ToolError::qra_write(std::filesystem::path path, std::string message) {
  return ToolError(Kind::QraWrite, std::move(message), std::move(path));
}

ToolError ToolError::io(common::IoError error) {
  ToolError e(Kind::Io);
  e.io_ = error;
  return e;
}

ToolError ToolError::progress_template(std::string message) {
  return ToolError(Kind::ProgressTemplate, std::move(message));
}

ToolError ToolError::validation(std::string message) {
  return ToolError(Kind::Validation, std::move(message));
}

ToolError ToolError::asset_derivation(std::string message) {
  return ToolError(Kind::AssetDerivation, std::move(message));
}

const char* ToolError::kind_name() const {
  switch (kind_) {
    case Kind::DatOpen: return "DatOpen";
    case Kind::DatRead: return "DatRead";
    case Kind::QraWrite: return "QraWrite";
    case Kind::Io: return "Io";
    case Kind::ProgressTemplate: return "ProgressTemplate";
    case Kind::Validation: return "Validation";
    case Kind::AssetDerivation: return "AssetDerivation";
  }
  // Reached only for a kind_ value outside the enumerators.
  return "Unknown";
}

std::string ToolError::message() const {
  switch (kind_) {
    case Kind::DatOpen:
    case Kind::QraWrite:
      return path_.string() + ": " + text_;
    case Kind::DatRead:
      // The id is printed in hex, so id 26 gives "read 0x1a: …"; without a DatError the part after
      // the colon is empty.
      return fmt::format("read 0x{:x}: {}", id_, dat_ ? dat_->to_string() : std::string());
    case Kind::Io:
      return io_ ? io_->to_string() : std::string();
    case Kind::ProgressTemplate:
    case Kind::Validation:
    case Kind::AssetDerivation:
      return text_;
  }
  return text_;
}

std::string ToolError::debug_string() const {
  switch (kind_) {
    case Kind::DatOpen:
    case Kind::QraWrite:
      return fmt::format("{} {{ path: {}, message: {} }}", kind_name(), common::debug_quoted(path_.string()),
                         common::debug_quoted(text_));
    case Kind::DatRead:
      // Unlike message, the debug form prints the id in decimal.
      return fmt::format("DatRead {{ id: {}, source: {} }}", id_, dat_ ? dat_->debug_string() : std::string());
    case Kind::Io:
      return fmt::format("Io({})", io_ ? io_->debug_string() : std::string());
    case Kind::ProgressTemplate:
    case Kind::Validation:
    case Kind::AssetDerivation:
      return fmt::format("{}({})", kind_name(), common::debug_quoted(text_));
  }
  return kind_name();
}

Error Error::shard(ToolError error) {
  // The Error gets an empty path, so its message() is exactly the ToolError's message.
  Error e(Kind::Shard, {}, error.message());
  e.shard_ = std::move(error);
  return e;
}

// "path: what", or `what` alone when there is no path.
std::string Error::message() const { return path_.empty() ? what_ : path_ + ": " + what_; }

}  // namespace dist
