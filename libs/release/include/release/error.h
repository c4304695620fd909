#pragma once
// ReleaseError: the one error type of the release library.
#include <string>

namespace release {

class ReleaseError {
 public:
  enum class Kind {
    Format,     // a key, signature or release record that does not read
    Signature,  // a signature that does not verify, or was made by another key
    Crypto,     // the crypto library failed (allocation, random source)
  };

  static ReleaseError format(std::string message) { return ReleaseError(Kind::Format, std::move(message)); }
  static ReleaseError signature(std::string message) { return ReleaseError(Kind::Signature, std::move(message)); }
  static ReleaseError crypto(std::string message) { return ReleaseError(Kind::Crypto, std::move(message)); }

  Kind kind() const { return kind_; }
  // One line, e.g. "signature does not match the file".
  const std::string& message() const { return message_; }

 private:
  ReleaseError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace release
