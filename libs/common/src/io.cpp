/*
 * Turns OS error codes and IoError values into display and debug text, and quotes strings for
 * debug output. debug_quoted escapes quotes, backslashes and control characters. It copies each
 * well-formed UTF-8 sequence whole, as utf8_sequence_at judges it, and writes any other byte as
 * \xNN.
 */
#include "common/io.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.h"

namespace common {

namespace {

std::string errno_description(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  // Copied into the string before buf goes out of scope.
  return msg;
}

const char* errno_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    default: return "Uncategorized";
  }
}

}  // namespace

std::string os_error_text(int code) {
  // Example: on Linux, ENOENT gives 'No such file or directory (os error 2)'.
  return fmt::format("{} (os error {})", errno_description(code), code);
}

std::string IoError::to_string() const {
  // An end-of-file error has a fixed text, whatever its code.
  if (eof_) return "failed to fill whole buffer";
  return os_error_text(code_);
}

std::string IoError::debug_string() const {
  if (eof_) return "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }";
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, errno_kind(code_),
                     debug_quoted(errno_description(code_)));
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence_at({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, i);
    const size_t len = seq.length;
    // Invalid and Incomplete both escape only the first byte, so the bytes after it are examined
    // afresh. E2 82 at the end of text gives \xE2\x82, while an ASCII letter after E2 is copied as
    // it is.
    if (seq.status != Utf8Status::Valid) {
      out += fmt::format("\\x{:02X}", c);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace common
