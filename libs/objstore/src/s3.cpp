/*
 * Implements an S3 client on top of the http transfer layer. S3Client::create and
 * S3Config::from_environment check the endpoint, credentials and region, and Impl then builds
 * signed requests whose URLs use path-style or virtual-host addressing. The single-object calls
 * (put_file, head, remove) wrap their batch forms. Those feed requests lazily to Transfers::run
 * through Impl::batch and report each item's outcome by index through a callback. Every public
 * call that talks to the server holds Impl's mutex for its whole run. Failures come back as
 * StoreError, whose kind follows from the HTTP status, the transfer failure or a local file error.
 */
#include "objstore/s3.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/file.h"
#include "common/hex.h"
#include "common/io.h"
#include "http/transfers.h"
#include "text.h"
#include "xml.h"

namespace objstore {

namespace {

using Kind = StoreError::Kind;

// Payload hash sent on requests that carry no body; put_request and the bucket calls that attach
// bytes overwrite it with the hash of what they send.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Error responses are read up to 64 KiB (64 << 10), and status_error parses whatever arrives
// within that.
constexpr uint64_t kErrorBodyLimit = 64u << 10;
// 32 << 20 is 32 MiB, the body limit list sets on each page it requests.
constexpr uint64_t kListPageLimit = 32u << 20;  // a page of 1000 keys of 1024 bytes, escaped, fits

// Server-sent text made fit for a one-line message: control characters
// become spaces, and long text is cut.
std::string one_line(std::string_view text, size_t limit = 200) {
  std::string out;
  // The unsigned cast keeps bytes above 0x7F as they are instead of treating them as control
  // characters; only bytes below 0x20 turn into spaces.
  for (const char c : text.substr(0, limit)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  // With the default limit, 250 bytes of text give the first 200 followed by "...", 203 in all.
  if (text.size() > limit) out += "...";
  return out;
}

// The endpoint as "scheme://host[:port]", or why it cannot be one. The text
// is never echoed when it carries user information (it may be a secret).
std::expected<std::string, StoreError> parse_endpoint(std::string_view endpoint) {
  // This lambda echoes the endpoint text, and it is used only after the '@' check below has ruled
  // out user information.
  const auto bad = [&](std::string_view why) {
    return std::unexpected(StoreError(Kind::BadDestination, fmt::format("endpoint {}: {}", endpoint, why)));
  };
  // An endpoint never needs an '@'; one that has it may carry a password,
  // so it is refused without being echoed.
  if (endpoint.find('@') != std::string_view::npos) {
    return std::unexpected(StoreError(
        Kind::BadDestination,
        "the endpoint URL carries user information: give credentials in AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
  }
  std::string_view rest;
  std::string scheme;
  if (detail::starts_with_nocase(endpoint, "http://")) {
    scheme = "http";
    rest = endpoint.substr(7);
  } else if (detail::starts_with_nocase(endpoint, "https://")) {
    scheme = "https";
    rest = endpoint.substr(8);
  } else {
    return bad("not an http:// or https:// URL");
  }
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) return bad("no host");
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return bad("an endpoint has no path, query or fragment");
  if (authority.find_first_of("?# ") != std::string_view::npos) return bad("an endpoint has no path, query or fragment");
  return scheme + "://" + std::string(authority);
}

// Reads the first `length` bytes of `fd` by offset in 256 KiB chunks and returns their SHA-256 as
// lowercase hex; `path` only labels errors.
std::expected<std::string, StoreError> sha256_of_file(int fd, uint64_t length, const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buffer(256u << 10);
  uint64_t offset = 0;
  while (offset < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    auto got = common::read_at(fd, std::span(buffer.data(), want), offset);
    if (!got) {
      return std::unexpected(StoreError(Kind::LocalFs, fmt::format("{}: cannot be read: {}", path.string(),
                                                                   got.error().to_string()))
                                 .with_path(path, got.error().code()));
    }
    // A zero-byte read before `length` is reached means the file is now shorter than when it was
    // sized, so its hash would not match what a PUT of that size sends.
    if (*got == 0) {
      return std::unexpected(StoreError(Kind::LocalFs, fmt::format("{}: changed while being read (shorter than {} bytes)",
                                                                   path.string(), length))
                                 .with_path(path, 0));
    }
    // Only the bytes actually read are hashed, which may be fewer than `want`; the loop resumes
    // from the advanced offset.
    EVP_DigestUpdate(ctx.get(), buffer.data(), *got);
    offset += *got;
  }
  uint8_t digest[32];
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return common::hex_lower(std::span<const uint8_t>(digest, size));
}

// One-shot SHA-256 of an in-memory body, as lowercase hex, for the payload hash the signed request
// carries.
std::string sha256_of_bytes(std::span<const uint8_t> bytes) {
  uint8_t digest[32];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return common::hex_lower(std::span<const uint8_t>(digest, size));
}

// Turns decimal size text into a number. Empty text, leading spaces, signs, trailing characters
// and values beyond uint64_t all give nullopt, so "12" is 12 and "12 " is nullopt.
std::optional<uint64_t> parse_size(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The error for a response the caller did not want: its kind by status, and
// the S3 error code and message from the body when it has them.
StoreError status_error(const http::Request& request, const http::Response& response) {
  std::string code;
  std::string detail;
  if (!response.body.empty()) {
    const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    // Only a root element named Error is read for Code and Message; any other body leaves code and
    // detail empty, and the message then shows just the status.
    if (auto doc = detail::parse_xml(body); doc && doc->name == "Error") {
      // The code is cut to 64 characters because with_http also keeps it in the error.
      code = one_line(doc->child_text("Code"), 64);
      detail = one_line(doc->child_text("Message"));
    }
  }
  const long status = response.status;
  // Any status not matched below, other 4xx ones included, stays Server.
  Kind kind = Kind::Server;
  if (status == 401 || status == 403) kind = Kind::Forbidden;
  else if (status == 404) kind = Kind::NotFound;
  else if (status == 409) kind = Kind::Conflict;
  else if (status == 412) kind = Kind::PreconditionFailed;
  // A 404 with code NoSuchKey after two attempts reads "GET <url>: HTTP 404 NoSuchKey: <message>
  // (2 attempts)".
  std::string text = fmt::format("{} {}: HTTP {}", request.method, request.url, status);
  if (!code.empty()) text += " " + code;
  if (!detail.empty()) text += ": " + detail;
  if (response.attempts > 1) text += fmt::format(" ({} attempts)", response.attempts);
  return StoreError(kind, std::move(text)).with_http(status, std::move(code));
}

// Maps a failed transfer to a StoreError. body_file names the local file a PUT streams from, so a
// Body failure is reported as a local filesystem error on that path, with the OS error code.
StoreError transfer_error(const http::Request& request, const http::TransferError& error,
                          const std::filesystem::path& body_file) {
  std::string text = fmt::format("{} {}: {}", request.method, request.url, error.to_string());
  if (error.attempts() > 1) text += fmt::format(" ({} attempts)", error.attempts());
  switch (error.kind()) {
    case http::TransferError::Kind::Timeout:
      return StoreError(Kind::Timeout, std::move(text));
    case http::TransferError::Kind::TooLarge:
      return StoreError(Kind::TooLarge, std::move(text));
    case http::TransferError::Kind::Body:
      return StoreError(Kind::LocalFs, fmt::format("{}: {}", body_file.string(), error.to_string()))
          .with_path(body_file, error.os_error());
    // Every other transfer kind counts as a transport failure, and its text carries the method,
    // URL and attempt count.
    default:
      return StoreError(Kind::Transport, std::move(text));
  }
}

// Any 2xx status counts as success; callers decide separately what a non-2xx status such as 412
// means.
bool success(const http::Response& response) { return response.status >= 200 && response.status < 300; }

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Accepts 3 to 63 characters of lowercase letters, digits, '-' and '.', beginning and ending with
// a letter or digit; "my.logs" passes, while "My-logs" and "-logs" fail.
bool is_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '-' || c == '.'; });
}

std::expected<S3Config, StoreError> S3Config::from_environment(std::string_view endpoint) {
  // Unset variables map to nullopt; the other overload treats a variable that is set but empty the
  // same way.
  return from_environment(endpoint, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::expected<S3Config, StoreError> S3Config::from_environment(std::string_view endpoint, const Getenv& getenv) {
  const auto get = [&](const char* name) -> std::string {
    auto value = getenv(name);
    return value ? *value : std::string();
  };
  S3Config config;
  config.endpoint = std::string(endpoint);
  // Endpoint precedence is the argument, then AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL; if all
  // are empty, AWS's own hosts are used.
  if (config.endpoint.empty()) config.endpoint = get("AWS_ENDPOINT_URL_S3");
  if (config.endpoint.empty()) config.endpoint = get("AWS_ENDPOINT_URL");
  config.region = get("AWS_REGION");
  if (config.region.empty()) config.region = get("AWS_DEFAULT_REGION");
  // Region falls back from AWS_REGION to AWS_DEFAULT_REGION and then to us-east-1.
  if (config.region.empty()) config.region = "us-east-1";
  config.access_key = get("AWS_ACCESS_KEY_ID");
  config.secret_key = get("AWS_SECRET_ACCESS_KEY");
  config.session_token = get("AWS_SESSION_TOKEN");
  // The message names only what is missing: both variables, or whichever of the two is empty.
  if (config.access_key.empty() || config.secret_key.empty()) {
    return std::unexpected(StoreError(
        Kind::Config, fmt::format("no S3 credentials: set {}",
                                  config.access_key.empty() && config.secret_key.empty()
                                      ? "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"
                                      : (config.access_key.empty() ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY"))));
  }
  // The endpoint is checked here but stored as given; create parses it again into the normalized
  // base URL.
  if (!config.endpoint.empty()) {
    if (auto parsed = parse_endpoint(config.endpoint); !parsed) return std::unexpected(parsed.error());
  }
  return config;
}

// State shared behind an S3Client: the config, the normalized endpoint, the signing credentials
// and the Transfers pool that performs every request.
struct S3Client::Impl {
  Impl(S3Config c, std::string base)
      : config(std::move(c)),
        endpoint(std::move(base)),
        transfers(http::Settings{config.jobs, config.timeout_seconds, config.retries, config.backoff_seconds,
                                 config.max_backoff_seconds, "corvanth-objstore/1"}) {
    // Without an explicit choice, a custom endpoint uses path-style URLs and AWS itself uses
    // virtual-host ones.
    path_style = config.path_style.value_or(!config.endpoint.empty());
    signing.access_key = config.access_key;
    signing.secret_key = config.secret_key;
    signing.session_token = config.session_token;
    signing.region = config.region;
  }

  S3Config config;
  std::string endpoint;  // "scheme://host[:port]"; empty: AWS's
  bool path_style = true;
  http::Signing signing;
  http::Transfers transfers;
  // Each public S3Client call that reaches the server holds this for its whole run, so one client
  // serves one operation at a time. std::mutex is not recursive, so those calls must not call one
  // another while holding it.
  std::mutex mutex;

  // The URL of a bucket (key empty) or an object, with `query` (already
  // encoded, sorted, without '?') appended.
  std::string url(std::string_view bucket, std::string_view key, std::string_view query = {}) const {
    std::string base;
    const std::string encoded_key = http::percent_encode(key, true);
    // A dotted bucket name does not fit a TLS wildcard certificate: path-style.
    const bool path = path_style || bucket.find('.') != std::string_view::npos;
    if (endpoint.empty()) {
      base = path ? fmt::format("https://s3.{}.amazonaws.com/{}", config.region, bucket)
                  : fmt::format("https://{}.s3.{}.amazonaws.com", bucket, config.region);
    } else if (path) {
      base = fmt::format("{}/{}", endpoint, bucket);
    } else {
      const size_t host = endpoint.find("://") + 3;
      base = fmt::format("{}{}.{}", endpoint.substr(0, host), bucket, endpoint.substr(host));
    }
    std::string out = base;
    // A path-style bucket URL with no key gets no trailing '/', while a virtual-host URL always
    // needs at least "/" as its path.
    if (!key.empty() || !path) out += "/" + encoded_key;
    if (!query.empty()) out += "?" + std::string(query);
    return out;
  }

  // Starts a signed request with no body. The key may be empty for bucket-level calls, so object
  // calls check for an empty key themselves.
  std::expected<http::Request, StoreError> request(std::string_view method, std::string_view bucket,
                                                   std::string_view key, std::string_view query = {}) const {
    if (!is_bucket_name(bucket)) {
      return std::unexpected(StoreError(
          Kind::BadDestination,
          fmt::format("{}: not a bucket name (3 to 63 of a-z, 0-9, '.', '-', starting and ending with a letter or digit)",
                      common::debug_quoted(bucket))));
    }
    // Key length is counted in bytes, before percent encoding.
    if (key.size() > 1024) {
      return std::unexpected(StoreError(Kind::BadName, fmt::format("object key of {} bytes: S3 keys are at most 1024",
                                                                   key.size())));
    }
    http::Request r;
    r.method = std::string(method);
    r.url = url(bucket, key, query);
    r.sign = signing;
    r.payload_sha256 = std::string(kEmptySha256);
    r.error_body_limit = kErrorBodyLimit;
    return r;
  }

  // Runs `count` operations, up to `jobs` at once. `make(i)` builds the
  // request of operation i (or fails it at once); `finished(i, request,
  // result)` takes its outcome.
  void batch(size_t count, const std::function<std::expected<http::Request, StoreError>(size_t)>& make,
             const std::function<void(size_t, StoreError)>& failed,
             const std::function<void(size_t, const http::Request&, http::Result)>& finished) {
    // The producer runs inside transfers.run and hands out indices in order. A request that fails
    // to build is reported through `failed` at once, and the next index is tried.
    size_t next_index = 0;
    transfers.run(
        [&]() -> std::optional<http::Request> {
          while (next_index < count) {
            const size_t i = next_index++;
            auto r = make(i);
            if (!r) {
              failed(i, std::move(r.error()));
              continue;
            }
            // The index travels in the request's id so `finished` can tell which operation a
            // completion belongs to.
            r->id = i;
            return std::move(*r);
          }
          // nullopt tells transfers.run that no requests remain.
          return std::nullopt;
        },
        [&](http::Request& r, http::Result result) { finished(r.id, r, std::move(result)); });
  }

  // One request alone: its response (of any status) or the transfer error.
  std::expected<http::Response, StoreError> perform(http::Request& r, const std::filesystem::path& body_file = {}) {
    // Any HTTP status counts as a result here; only transfer failures become errors, and
    // `body_file` names the file in Body failures.
    http::Result result = transfers.perform(r);
    if (!result) return std::unexpected(transfer_error(r, result.error(), body_file));
    return std::move(*result);
  }

  // A PUT of `file`, opened now: the request owns the descriptor.
  std::expected<http::Request, StoreError> put_file_request(const PutItem& item) const {
    const auto local_error = [&](std::string_view what, int err) {
      return std::unexpected(
          StoreError(Kind::LocalFs, fmt::format("{}: {}: {}", item.file.string(), what, common::os_error_text(err)))
              .with_path(item.file, err));
    };
    // The descriptor is sized, hashed and then moved into the request, so the bytes sent come from
    // the same open file that was hashed.
    auto fd = common::open_file(item.file, O_RDONLY);
    if (!fd) return local_error("cannot be opened", fd.error().code());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return local_error("cannot be read", errno);
    // Only regular files are sent: a directory reports EISDIR and any other file type reports
    // EINVAL.
    if (!S_ISREG(st.st_mode)) return local_error("cannot be read", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const auto size = static_cast<uint64_t>(st.st_size);
    // Checked before hashing so that an oversized file is never read.
    if (size > config.max_put_bytes) {
      return std::unexpected(StoreError(Kind::TooLarge, fmt::format("{}: {} bytes, more than the {} one PUT may carry",
                                                                    item.file.string(), size, config.max_put_bytes))
                                 .with_path(item.file, EFBIG));
    }
    // A hash supplied by the caller skips reading the file; put_request still checks its form.
    std::string sha = item.options.sha256_hex;
    if (sha.empty()) {
      auto computed = sha256_of_file(fd->get(), size, item.file);
      if (!computed) return std::unexpected(computed.error());
      sha = std::move(*computed);
    }
    auto r = put_request(item.bucket, item.key, item.options, sha);
    if (!r) return r;
    // Sends the byte range 0 to size of the descriptor, the same range that was hashed.
    r->file = http::FileBody{std::move(*fd), 0, size};
    return r;
  }

  std::expected<http::Request, StoreError> put_request(std::string_view bucket, std::string_view key,
                                                       const PutOptions& options, std::string sha) const {
    // Shared by put_file_request and put_bytes: checks the key and the hash, then adds the PUT
    // headers to a signed request.
    if (key.empty()) return std::unexpected(StoreError(Kind::BadName, "empty object key"));
    // A hash that is not exactly 64 lowercase hex digits, such as uppercase hex, is refused as a
    // Config error.
    if (!common::is_lower_hex(sha, 64)) {
      return std::unexpected(StoreError(Kind::Config, "PutOptions::sha256_hex is not 64 lowercase hex digits"));
    }
    auto r = request("PUT", bucket, key);
    if (!r) return r;
    r->payload_sha256 = std::move(sha);
    r->headers.push_back({"Content-Type", options.content_type.empty() ? "application/octet-stream" : options.content_type});
    if (!options.cache_control.empty()) r->headers.push_back({"Cache-Control", options.cache_control});
    // Makes the create conditional: the server answers 412 if the key already exists, and
    // put_outcome turns that into PutOutcome::Exists.
    if (options.create_only) r->headers.push_back({"If-None-Match", "*"});
    if (options.acl == Acl::PublicRead) r->headers.push_back({"x-amz-acl", "public-read"});
    return r;
  }

  static StoreResult<PutOutcome> put_outcome(const http::Request& r, const http::Response& response,
                                             bool create_only) {
    // A 412 means Exists only when the PUT was sent with create_only; otherwise it stays a
    // PreconditionFailed error.
    if (success(response)) return PutOutcome::Written;
    if (create_only && response.status == 412) return PutOutcome::Exists;
    return std::unexpected(status_error(r, response));
  }

  static StoreResult<ObjectInfo> head_outcome(const http::Request& r, const http::Response& response) {
    if (!success(response)) return std::unexpected(status_error(r, response));
    ObjectInfo info;
    // Content-Length gives the object size, so a missing or malformed value makes the whole answer
    // a Protocol error.
    const auto length = parse_size(response.header("Content-Length").value_or(""));
    if (!length) {
      return std::unexpected(StoreError(Kind::Protocol, fmt::format("{} {}: no Content-Length in the answer",
                                                                    r.method, r.url)));
    }
    info.size = *length;
    // The remaining headers are optional and become empty strings when absent.
    info.etag = std::string(response.header("ETag").value_or(""));
    info.content_type = std::string(response.header("Content-Type").value_or(""));
    info.cache_control = std::string(response.header("Cache-Control").value_or(""));
    info.last_modified = std::string(response.header("Last-Modified").value_or(""));
    return info;
  }

  // Takes the request as built, so a build error passes straight through; any non-2xx status
  // becomes a StoreError.
  StoreResult<void> expect_success(std::expected<http::Request, StoreError> r) {
    if (!r) return std::unexpected(r.error());
    auto response = perform(*r);
    if (!response) return std::unexpected(response.error());
    if (!success(*response)) return std::unexpected(status_error(*r, *response));
    return {};
  }
};

S3Client::S3Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Client::S3Client(S3Client&&) noexcept = default;
S3Client& S3Client::operator=(S3Client&&) noexcept = default;
S3Client::~S3Client() = default;

StoreResult<S3Client> S3Client::create(S3Config config) {
  // Stays empty for AWS, which url() then maps to the amazonaws.com hosts.
  std::string base;
  if (!config.endpoint.empty()) {
    auto parsed = parse_endpoint(config.endpoint);
    if (!parsed) return std::unexpected(parsed.error());
    base = std::move(*parsed);
  }
  if (config.access_key.empty() || config.secret_key.empty()) {
    return std::unexpected(StoreError(Kind::Config, "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
  }
  if (config.region.empty()) config.region = "us-east-1";
  return S3Client(std::make_unique<Impl>(std::move(config), std::move(base)));
}

const S3Config& S3Client::config() const { return impl_->config; }

std::string S3Client::object_url(std::string_view bucket, std::string_view key) const {
  return impl_->url(bucket, key);
}

StoreResult<void> S3Client::create_bucket(std::string_view bucket) {
  std::lock_guard lock(impl_->mutex);
  auto r = impl_->request("PUT", bucket, "");
  // Outside us-east-1, the region goes in a LocationConstraint body, and the payload hash is
  // recomputed because the body changes what is signed.
  if (r && impl_->config.region != "us-east-1") {
    r->bytes = fmt::format(
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
        impl_->config.region);
    r->payload_sha256 = sha256_of_bytes(std::span(reinterpret_cast<const uint8_t*>(r->bytes.data()), r->bytes.size()));
  }
  return impl_->expect_success(std::move(r));
}

StoreResult<void> S3Client::put_bucket_policy(std::string_view bucket, std::string_view policy_json) {
  std::lock_guard lock(impl_->mutex);
  // "policy=" selects the bucket's policy sub-resource with an empty value, in the already-encoded
  // form url() appends.
  auto r = impl_->request("PUT", bucket, "", "policy=");
  if (r) {
    r->bytes = std::string(policy_json);
    r->payload_sha256 = sha256_of_bytes(std::span(reinterpret_cast<const uint8_t*>(r->bytes.data()), r->bytes.size()));
    r->headers.push_back({"Content-Type", "application/json"});
  }
  return impl_->expect_success(std::move(r));
}

StoreResult<void> S3Client::delete_bucket(std::string_view bucket) {
  std::lock_guard lock(impl_->mutex);
  return impl_->expect_success(impl_->request("DELETE", bucket, ""));
}

// Runs as a one-item put_files and takes no lock itself: put_files locks the mutex, and locking it
// here as well would lock it twice on one thread.
StoreResult<PutOutcome> S3Client::put_file(std::string_view bucket, std::string_view key,
                                           const std::filesystem::path& file, const PutOptions& options) {
  const PutItem item{std::string(bucket), std::string(key), file, options};
  std::optional<StoreResult<PutOutcome>> result;
  // The single item's outcome, success or failure, arrives through the callback with index 0 and
  // is stored in result.
  put_files(std::span(&item, 1), [&](size_t, StoreResult<PutOutcome> r) { result = std::move(r); });
  return std::move(*result);
}

StoreResult<PutOutcome> S3Client::put_bytes(std::string_view bucket, std::string_view key,
                                            std::span<const uint8_t> bytes, const PutOptions& options) {
  std::lock_guard lock(impl_->mutex);
  // Size is checked before the bytes are hashed or copied.
  if (bytes.size() > impl_->config.max_put_bytes) {
    return std::unexpected(StoreError(Kind::TooLarge, fmt::format("{} bytes, more than the {} one PUT may carry",
                                                                  bytes.size(), impl_->config.max_put_bytes)));
  }
  auto r = impl_->put_request(bucket, key, options,
                              options.sha256_hex.empty() ? sha256_of_bytes(bytes) : options.sha256_hex);
  if (!r) return std::unexpected(r.error());
  // The request holds its own copy of the bytes.
  r->bytes.assign(bytes.begin(), bytes.end());
  auto response = impl_->perform(*r);
  if (!response) return std::unexpected(response.error());
  // As in put_files, a 412 under create_only counts as Exists rather than as an error.
  return Impl::put_outcome(*r, *response, options.create_only);
}

// Runs as a one-key head_many, which takes the lock.
StoreResult<ObjectInfo> S3Client::head(std::string_view bucket, std::string_view key) {
  const std::string k(key);
  std::optional<StoreResult<ObjectInfo>> result;
  head_many(bucket, std::span(&k, 1), [&](size_t, StoreResult<ObjectInfo> r) { result = std::move(r); });
  return std::move(*result);
}

// Reads the whole object into memory, passing `limit` to the transfer as the body limit.
StoreResult<std::vector<uint8_t>> S3Client::get(std::string_view bucket, std::string_view key, uint64_t limit) {
  std::lock_guard lock(impl_->mutex);
  if (key.empty()) return std::unexpected(StoreError(Kind::BadName, "empty object key"));
  auto r = impl_->request("GET", bucket, key);
  if (!r) return std::unexpected(r.error());
  r->body_limit = limit;
  auto response = impl_->perform(*r);
  if (!response) return std::unexpected(response.error());
  if (!success(*response)) return std::unexpected(status_error(*r, *response));
  return std::move(response->body);
}

// Runs as a one-key remove_many, which takes the lock.
StoreResult<void> S3Client::remove(std::string_view bucket, std::string_view key) {
  const std::string k(key);
  std::optional<StoreResult<void>> result;
  remove_many(bucket, std::span(&k, 1), [&](size_t, StoreResult<void> r) { result = std::move(r); });
  return std::move(*result);
}

StoreResult<std::vector<ListedObject>> S3Client::list(std::string_view bucket, std::string_view prefix,
                                                      unsigned page_size) {
  std::lock_guard lock(impl_->mutex);
  // For example, 0 becomes 1 and 5000 becomes 1000.
  page_size = std::clamp(page_size, 1u, 1000u);
  std::vector<ListedObject> objects;
  std::string token;
  // Every token already followed, so a server that keeps handing back an earlier page cannot make
  // the loop run forever.
  std::vector<std::string> seen_tokens;
  for (;;) {
    // Parameters in canonical (sorted) order, values encoded as signed.
    std::string query;
    // The parameters appear in alphabetical order: continuation-token, list-type, max-keys,
    // prefix; the token is percent-encoded because its text comes from the server.
    if (!token.empty()) query += "continuation-token=" + http::percent_encode(token, false) + "&";
    query += fmt::format("list-type=2&max-keys={}", page_size);
    if (!prefix.empty()) query += "&prefix=" + http::percent_encode(prefix, false);
    auto r = impl_->request("GET", bucket, "", query);
    if (!r) return std::unexpected(r.error());
    r->body_limit = kListPageLimit;
    auto response = impl_->perform(*r);
    if (!response) return std::unexpected(response.error());
    if (!success(*response)) return std::unexpected(status_error(*r, *response));
    const auto protocol = [&](std::string_view why) {
      return std::unexpected(StoreError(Kind::Protocol, fmt::format("GET {}: {}", r->url, why)));
    };
    auto doc = detail::parse_xml(as_text(response->body));
    if (!doc) return protocol("listing does not parse: " + doc.error());
    if (doc->name != "ListBucketResult") return protocol(fmt::format("expected ListBucketResult, got {}", doc->name));
    // Only Contents entries are taken; any other children of the result are skipped.
    for (const detail::XmlNode& node : doc->children) {
      if (node.name != "Contents") continue;
      ListedObject object;
      object.key = std::string(node.child_text("Key"));
      const auto size = parse_size(node.child_text("Size"));
      if (object.key.empty() || !size) return protocol("an entry without a key or size");
      // A key outside the requested prefix fails the whole listing rather than being returned.
      if (!object.key.starts_with(prefix)) {
        return protocol(fmt::format("key {} outside the prefix asked for", common::debug_quoted(object.key)));
      }
      object.size = *size;
      object.etag = std::string(node.child_text("ETag"));
      objects.push_back(std::move(object));
    }
    // Any IsTruncated other than the exact text "true", including an absent one, ends the listing.
    if (doc->child_text("IsTruncated") != "true") break;
    token = std::string(doc->child_text("NextContinuationToken"));
    // A truncated page must name the next token; an empty one would restart from the first page.
    if (token.empty()) return protocol("a truncated listing without NextContinuationToken");
    if (std::find(seen_tokens.begin(), seen_tokens.end(), token) != seen_tokens.end()) {
      return protocol("the listing repeats a continuation token");
    }
    seen_tokens.push_back(token);
  }
  // All pages' entries, in the order the server returned them.
  return objects;
}

// Each item's result goes to done under its index, whether it failed to open, failed in transit or
// got an answer.
void S3Client::put_files(std::span<const PutItem> items, const PutDone& done) {
  std::lock_guard lock(impl_->mutex);
  impl_->batch(
      items.size(), [&](size_t i) { return impl_->put_file_request(items[i]); },
      [&](size_t i, StoreError e) { done(i, std::unexpected(std::move(e))); },
      [&](size_t i, const http::Request& r, http::Result result) {
        if (!result) {
          // Transfer failures name the item's file, so a Body failure points at the local file
          // that was being sent.
          done(i, std::unexpected(transfer_error(r, result.error(), items[i].file)));
          return;
        }
        done(i, Impl::put_outcome(r, *result, items[i].options.create_only));
      });
}

// Empty keys fail before any request is made; the others are sent as HEAD requests through batch.
void S3Client::head_many(std::string_view bucket, std::span<const std::string> keys, const HeadDone& done) {
  std::lock_guard lock(impl_->mutex);
  impl_->batch(
      keys.size(),
      [&](size_t i) -> std::expected<http::Request, StoreError> {
        if (keys[i].empty()) return std::unexpected(StoreError(Kind::BadName, "empty object key"));
        return impl_->request("HEAD", bucket, keys[i]);
      },
      [&](size_t i, StoreError e) { done(i, std::unexpected(std::move(e))); },
      [&](size_t i, const http::Request& r, http::Result result) {
        if (!result) {
          done(i, std::unexpected(transfer_error(r, result.error(), {})));
          return;
        }
        // head_outcome turns non-2xx statuses, 404 included, into errors of the matching kind.
        done(i, Impl::head_outcome(r, *result));
      });
}

void S3Client::remove_many(std::string_view bucket, std::span<const std::string> keys, const RemoveDone& done) {
  std::lock_guard lock(impl_->mutex);
  impl_->batch(
      keys.size(),
      [&](size_t i) -> std::expected<http::Request, StoreError> {
        if (keys[i].empty()) return std::unexpected(StoreError(Kind::BadName, "empty object key"));
        return impl_->request("DELETE", bucket, keys[i]);
      },
      [&](size_t i, StoreError e) { done(i, std::unexpected(std::move(e))); },
      [&](size_t i, const http::Request& r, http::Result result) {
        if (!result) {
          done(i, std::unexpected(transfer_error(r, result.error(), {})));
          return;
        }
        // Any 2xx answer counts as removed.
        if (!success(*result)) {
          done(i, std::unexpected(status_error(r, *result)));
          return;
        }
        // An empty result marks success for that index.
        done(i, {});
      });
}

}  // namespace objstore
