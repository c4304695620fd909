/*
 * Builds the four kinds of read error, renders them as display and debug text, and reads a 32-bit
 * count that must not be negative. Only Custom and Assertion errors take a position; EndOfData and
 * Io get 0. The kinds with no OS cause hold IoError::unexpected_eof() in their IoError. Entries
 * added by add_field_context pile up in order: to_string shows each with its location,
 * debug_string shows only its message.
 */
#include "common/cursor.h"

#include <fmt/format.h>

namespace common {

ReadError ReadError::end_of_data(std::string text) {
  return ReadError(Kind::EndOfData, std::move(text), 0, IoError::unexpected_eof());
}

ReadError ReadError::io(IoError error) {
  // An unexpected end of file from the OS becomes EndOfData with end_of_data's default text, so
  // running out of data is one kind however it was found.
  if (error.is_unexpected_eof()) return end_of_data();
  return ReadError(Kind::Io, error.to_string(), 0, error);
}

ReadError ReadError::custom(std::string message, uint64_t position) {
  return ReadError(Kind::Custom, std::move(message), position, IoError::unexpected_eof());
}

ReadError ReadError::assertion(std::string message, uint64_t position) {
  return ReadError(Kind::Assertion, std::move(message), position, IoError::unexpected_eof());
}

void ReadError::add_field_context(std::string_view field, std::string_view record,
                                  std::string_view location) {
  context_.push_back(ContextEntry{fmt::format("While parsing field '{}' in {}", field, record),
                                  std::string(location)});
}

ReadResult<uint32_t> ByteCursor::read_i32_count() {
  const auto count = read_i32();
  if (!count) return std::unexpected(count.error());
  // A count of -1 becomes an Assertion reading 'count -1 out of range of usize', at the cursor's
  // current position.
  if (*count < 0) {
    return std::unexpected(ReadError::assertion(fmt::format("count {} out of range of usize", *count), position_));
  }
  return static_cast<uint32_t>(*count);
}

std::string ReadError::to_string() const {
  std::string out = message_;
  // Only these kinds carry a position, e.g. 'bad tag at position 12 (While parsing field 'x' in
  // Vector3 at libs/common/src/math)'.
  if (kind_ == Kind::Custom || kind_ == Kind::Assertion) {
    out += fmt::format(" at position {}", position_);
  }
  if (!context_.empty()) {
    out += " (";
    for (size_t i = 0; i < context_.size(); ++i) {
      if (i > 0) out += "; ";
      out += context_[i].message;
      out += " at ";
      out += context_[i].location;
    }
    out += ")";
  }
  return out;
}

std::string ReadError::debug_string() const {
  // Set before the switch, so kind has text even for a value outside the four named kinds.
  const char* kind = "EndOfData";
  switch (kind_) {
    case Kind::EndOfData: kind = "EndOfData"; break;
    case Kind::Io: kind = "Io"; break;
    case Kind::Custom: kind = "Custom"; break;
    case Kind::Assertion: kind = "Assertion"; break;
  }
  std::string out = fmt::format("{} {{ message: {}, pos: {}", kind, debug_quoted(message_), position_);
  if (!context_.empty()) {
    out += ", context: [";
    for (size_t i = 0; i < context_.size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_quoted(context_[i].message);
    }
    out += "]";
  }
  out += " }";
  return out;
}

}  // namespace common
