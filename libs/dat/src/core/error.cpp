/*
 * Builds and renders the library's error value. Each factory sets one Kind and packs its detail
 * into shared fields: id_ carries a file id or, for UnsupportedVersion, the version number; text_
 * carries a namespace, format name, path or message; io_ carries an I/O error. kind_name,
 * to_string and debug_string each switch on the kind, so adding a Kind needs a case in all three
 * as well as a factory here.
 */
#include "dat/error.h"

#include <fmt/format.h>

namespace dat {

DatError::DatError(common::IoError error) : kind_(Kind::Io), io_(error) {}

// The read error's I/O error is also copied into io_, while read_ keeps the whole read error,
// which to_string and debug_string dereference for BinRead.
DatError::DatError(common::ReadError error)
    : kind_(Kind::BinRead), io_(error.io_error()), read_(std::move(error)) {}

DatError DatError::not_found(uint32_t file_id) { return DatError(Kind::NotFound, file_id); }
DatError DatError::duplicate_id(uint32_t file_id) { return DatError(Kind::DuplicateId, file_id); }
DatError DatError::duplicate_namespaced_id(std::string ns, uint32_t file_id) {
  return DatError(Kind::DuplicateNamespacedId, file_id, std::move(ns));
}
// No file id applies here; the 0 only fills id_, and no rendering of this kind reads it.
DatError DatError::invalid_magic(std::string format) { return DatError(Kind::InvalidMagic, 0, std::move(format)); }
DatError DatError::unsupported_version(uint32_t version) { return DatError(Kind::UnsupportedVersion, version); }
DatError DatError::invalid_namespace(std::string message) {
  return DatError(Kind::InvalidNamespace, 0, std::move(message));
}
DatError DatError::corruption(std::string message) { return DatError(Kind::Corruption, 0, std::move(message)); }
DatError DatError::decompression_failed(uint32_t file_id) { return DatError(Kind::DecompressionFailed, file_id); }
DatError DatError::path_error(std::string path, common::IoError source) {
  return DatError(Kind::PathError, 0, std::move(path), source);
}
DatError DatError::other(std::string message) { return DatError(Kind::Other, 0, std::move(message)); }
DatError DatError::over_budget(std::string message) { return DatError(Kind::OverBudget, 0, std::move(message)); }

const char* DatError::kind_name() const {
  switch (kind_) {
    case Kind::Io: return "Io";
    case Kind::BinRead: return "BinRead";
    case Kind::NotFound: return "NotFound";
    case Kind::DuplicateId: return "DuplicateId";
    case Kind::DuplicateNamespacedId: return "DuplicateNamespacedId";
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::UnsupportedVersion: return "UnsupportedVersion";
    case Kind::InvalidNamespace: return "InvalidNamespace";
    case Kind::Corruption: return "Corruption";
    case Kind::DecompressionFailed: return "DecompressionFailed";
    case Kind::PathError: return "PathError";
    case Kind::Other: return "Other";
    case Kind::OverBudget: return "OverBudget";
  }
  // Reached only for a value outside the enumerators, since every named kind returns inside the
  // switch; to_string and debug_string end the same way.
  return "Other";
}

std::string DatError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_.to_string();
    case Kind::BinRead: return "Binary read error: " + read_->to_string();
    // Ids print here as eight uppercase hex digits but in decimal in debug_string: file id
    // 0x0100ABCD reads "File ID 0100ABCD not found in provider" here and "NotFound(16821197)"
    // there.
    case Kind::NotFound: return fmt::format("File ID {:08X} not found in provider", id_);
    case Kind::DuplicateId: return fmt::format("Duplicate File ID {:08X} detected", id_);
    case Kind::DuplicateNamespacedId:
      return fmt::format("Duplicate namespaced file {}:{:08X} detected", text_, id_);
    case Kind::InvalidMagic: return "Invalid magic for format: " + text_;
    case Kind::UnsupportedVersion: return fmt::format("Unsupported version: {}", id_);
    case Kind::InvalidNamespace: return "Invalid namespace: " + text_;
    case Kind::Corruption: return "Corruption detected: " + text_;
    case Kind::DecompressionFailed: return fmt::format("Failed to recover compressed file {:08X}", id_);
    // Shows both the path from the factory and the I/O error that opening it produced.
    case Kind::PathError: return fmt::format("Failed to open file at {}: {}", text_, io_.to_string());
    case Kind::Other: return "Other error: " + text_;
    // An over-budget error's text is returned as it stands, with no prefix naming the kind.
    case Kind::OverBudget: return text_;
  }
  return text_;
}

std::string DatError::debug_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", io_.debug_string());
    case Kind::BinRead: return fmt::format("BinRead({})", read_->debug_string());
    case Kind::NotFound:
    case Kind::DuplicateId:
    case Kind::DecompressionFailed:
    case Kind::UnsupportedVersion: return fmt::format("{}({})", kind_name(), id_);
    case Kind::DuplicateNamespacedId:
      // Doubled braces are fmt's escape for literal braces, so this prints a struct-like form with
      // the namespace quoted and the id in decimal.
      return fmt::format("DuplicateNamespacedId {{ namespace: {}, file_id: {} }}", common::debug_quoted(text_), id_);
    case Kind::InvalidMagic:
    case Kind::InvalidNamespace:
    case Kind::Corruption:
    case Kind::Other:
    case Kind::OverBudget: return fmt::format("{}({})", kind_name(), common::debug_quoted(text_));
    case Kind::PathError:
      return fmt::format("PathError {{ path: {}, source: {} }}", common::debug_quoted(text_), io_.debug_string());
  }
  return kind_name();
}

}  // namespace dat
