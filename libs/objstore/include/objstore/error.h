#pragma once
// The object-store library's error type: a kind to branch on, the one-line
// text a user sees, and the fields a caller may want without parsing that
// text (the HTTP status and S3 error code of a refused request; the local
// path and error number of a file-system failure). Examples:
//   PUT http://127.0.0.1:8000/dist/manifest.json: HTTP 403 SignatureDoesNotMatch
//   s3://dist//x: empty path segment in the prefix (write s3://BUCKET/PREFIX)
//   /srv/www/dist/shards: is a symbolic link; refusing to write through it
// No message ever holds a credential. A plain value.
#include <filesystem>
#include <optional>
#include <string>

namespace objstore {

class StoreError {
 public:
  enum class Kind {
    BadDestination,      // DEST (or an endpoint) that is not one the library can use
    BadName,             // an object name that is not a safe relative path
    Config,              // missing or unusable settings (no credentials...)
    Forbidden,           // 401 or 403: credentials refused, or not allowed
    NotFound,            // 404: no such bucket or object
    PreconditionFailed,  // 412 where the caller did not ask for create-only
    Conflict,            // 409: bucket exists, or not empty, or an operation in progress
    Transport,           // no connection, or it broke (after the retries)
    Timeout,             // no progress within the timeout (after the retries)
    Server,              // 5xx after the retries, or any other unexpected status
    Protocol,            // a response that does not parse or contradicts itself
    TooLarge,            // a file bigger than one request may carry, or a response over its cap
    LocalFs,             // a local file-system operation failed (path() names the file)
  };

  StoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return message_; }

  // A refused request's status (0 when there was no response) and S3 error
  // code ("NoSuchBucket"; empty when the body carried none).
  long http_status() const { return http_status_; }
  const std::string& s3_code() const { return s3_code_; }
  // A local failure's path and error number.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  int os_error() const { return os_error_; }

  StoreError& with_http(long status, std::string code) {
    http_status_ = status;
    s3_code_ = std::move(code);
    return *this;
  }
  StoreError& with_path(std::filesystem::path path, int os_error) {
    path_ = std::move(path);
    os_error_ = os_error;
    return *this;
  }

  bool operator==(const StoreError&) const = default;

 private:
  Kind kind_;
  std::string message_;
  long http_status_ = 0;
  std::string s3_code_;
  std::optional<std::filesystem::path> path_;
  int os_error_ = 0;
};

}  // namespace objstore
