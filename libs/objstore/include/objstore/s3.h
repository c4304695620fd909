#pragma once
// An S3 client on the shared transfer engine (libs/http): requests signed
// with AWS Signature V4, many at once.
//
//   auto config = objstore::S3Config::from_environment();      // as the AWS command line reads it
//   auto s3 = objstore::S3Client::create(*config);
//   s3->put_file("dist", "shards/ab/ab01.bin", "/tmp/d/shards/ab/ab01.bin", {.create_only = true});
//   auto listing = s3->list("dist", "shards/");                 // every page
//
// Addressing: path-style (http://HOST/BUCKET/KEY) for a custom endpoint,
// virtual-hosted (https://BUCKET.s3.REGION.amazonaws.com/KEY) for AWS itself
// unless `path_style` says otherwise.
//
// Bodies: a PUT streams its body from the file (read twice: once for the
// SHA-256 that is signed, once while sending; never whole in memory), in one
// request of at most `max_put_bytes` (5 GiB, what S3 accepts in one PUT). A
// bigger file is refused with TooLarge: a distribution's files are far
// smaller, and only a single PUT makes create-only (If-None-Match: *) an
// atomic check on every S3-compatible store.
//
// Retries: connection failures, timeouts, 408, 429 and 5xx, with backoff and
// jitter (http/transfers.h). A create-only PUT whose first attempt was stored
// but whose answer was lost is reported as Exists on the retry: the bytes
// stored are the caller's either way.
//
// Credentials are given to the signer only and appear in no message.
//
// Threads: every member function may be called from any thread; calls on one
// client are serialised by an internal lock (the concurrency is inside the
// batch calls). A batch's callback runs on the calling thread while that lock
// is held and must not call back into the same client. Move-only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/error.h"

namespace objstore {

struct S3Config {
  std::string endpoint;  // "http(s)://HOST[:PORT]"; empty: AWS's endpoint for the region
  std::string region = "us-east-1";
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // for temporary credentials; empty when none
  std::optional<bool> path_style;  // unset: path-style exactly when `endpoint` is set

  unsigned jobs = 8;                 // most requests at once
  double timeout_seconds = 30;       // connect timeout and longest time without progress
  unsigned retries = 4;              // further attempts after a retriable failure
  double backoff_seconds = 0.25;     // first backoff; doubled per attempt, with jitter
  double max_backoff_seconds = 30;
  uint64_t max_put_bytes = uint64_t{5} << 30;

  // Reads a variable of the environment; nullopt when it is unset.
  using Getenv = std::function<std::optional<std::string>(const char* name)>;

  // The settings the AWS command line would use: the endpoint `endpoint`
  // when not empty, else AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else
  // AWS's own; credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
  // AWS_SESSION_TOKEN; the region from AWS_REGION, else AWS_DEFAULT_REGION,
  // else us-east-1. Config when a key is missing, BadDestination for an
  // endpoint that is not an http(s) URL of a host.
  static std::expected<S3Config, StoreError> from_environment(std::string_view endpoint = {});
  static std::expected<S3Config, StoreError> from_environment(std::string_view endpoint, const Getenv& getenv);
};

enum class Acl { Private, PublicRead };

struct PutOptions {
  std::string content_type = "application/octet-stream";  // always sent: S3 guesses nothing
  std::string cache_control;                              // not sent when empty
  bool create_only = false;  // If-None-Match: *; an existing object is left as it is (PutOutcome::Exists)
  Acl acl = Acl::Private;    // PublicRead sends the canned ACL x-amz-acl: public-read
  std::string sha256_hex;    // the body's SHA-256 when the caller knows it (64 lowercase hex); else computed
};

enum class PutOutcome {
  Written,  // the object now holds the body
  Exists,   // create-only, and the key was taken (412): nothing changed
};

struct ObjectInfo {
  uint64_t size = 0;
  std::string etag;
  std::string content_type;
  std::string cache_control;
  std::string last_modified;  // as the server sent it (RFC 7231 date)
};

struct ListedObject {
  std::string key;
  uint64_t size = 0;
  std::string etag;
};

struct PutItem {
  std::string bucket;
  std::string key;
  std::filesystem::path file;
  PutOptions options;
};

// Whether `name` is a bucket name S3 accepts everywhere: 3 to 63 of a-z,
// 0-9, '.' and '-', starting and ending with a letter or digit.
bool is_bucket_name(std::string_view name);

template <typename T>
using StoreResult = std::expected<T, StoreError>;

class S3Client {
 public:
  // Checks the config (endpoint, credentials, bucket addressing) without
  // contacting the server.
  static StoreResult<S3Client> create(S3Config config);

  S3Client(S3Client&&) noexcept;
  S3Client& operator=(S3Client&&) noexcept;
  ~S3Client();

  const S3Config& config() const;

  // The object's URL as an unsigned client would fetch it (path-style or
  // virtual-hosted as configured), for anonymous reads.
  std::string object_url(std::string_view bucket, std::string_view key) const;

  StoreResult<void> create_bucket(std::string_view bucket);
  // Sets the bucket policy (a JSON document) as given.
  StoreResult<void> put_bucket_policy(std::string_view bucket, std::string_view policy_json);
  // An empty bucket only (Conflict otherwise).
  StoreResult<void> delete_bucket(std::string_view bucket);

  StoreResult<PutOutcome> put_file(std::string_view bucket, std::string_view key, const std::filesystem::path& file,
                                   const PutOptions& options);
  // A small body held by the caller.
  StoreResult<PutOutcome> put_bytes(std::string_view bucket, std::string_view key, std::span<const uint8_t> bytes,
                                    const PutOptions& options);
  // NotFound when there is no such object.
  StoreResult<ObjectInfo> head(std::string_view bucket, std::string_view key);
  // The object's bytes; TooLarge past `limit`.
  StoreResult<std::vector<uint8_t>> get(std::string_view bucket, std::string_view key, uint64_t limit = 16u << 20);
  // Succeeds for a missing key too (as S3 does).
  StoreResult<void> remove(std::string_view bucket, std::string_view key);

  // Every object whose key starts with `prefix`, in the server's order (by
  // key), following continuation tokens until the listing says it is
  // complete. `page_size` (1..1000) is the max-keys of each request; a server
  // may return shorter pages.
  StoreResult<std::vector<ListedObject>> list(std::string_view bucket, std::string_view prefix,
                                              unsigned page_size = 1000);

  // Batches: up to `jobs` requests at once; `done` is called once per item
  // with its index, in completion order. A PUT's file is opened only when its
  // request starts, so a batch holds at most `jobs` files open.
  using PutDone = std::function<void(size_t index, StoreResult<PutOutcome> result)>;
  void put_files(std::span<const PutItem> items, const PutDone& done);
  using HeadDone = std::function<void(size_t index, StoreResult<ObjectInfo> result)>;
  void head_many(std::string_view bucket, std::span<const std::string> keys, const HeadDone& done);
  using RemoveDone = std::function<void(size_t index, StoreResult<void> result)>;
  void remove_many(std::string_view bucket, std::span<const std::string> keys, const RemoveDone& done);

 private:
  struct Impl;
  explicit S3Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace objstore
