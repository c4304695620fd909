#pragma once
// What the gateway tests share: the running gateway of the `objstore_s3`
// fixture (its endpoint and the keys of its user, from T/s3.env), buckets
// of their own, and unsigned requests as an anonymous reader makes them.
#include <map>
#include <string>
#include <string_view>

#include "objstore/s3.h"

namespace objstore_testing {

// The fixture's s3.env as variables. Fails the calling test and ends the
// process when the fixture is not running.
const std::map<std::string, std::string>& s3_env();

// The fixture's endpoint and user, with short retries.
objstore::S3Config s3_config();

// Reads the fixture's variables in place of the process environment.
objstore::S3Config::Getenv fixture_getenv();

// A client of the fixture's user; fails the test fatally when it cannot be made.
objstore::S3Client s3_client(const objstore::S3Config& config = s3_config());

// A new bucket, named after `label` and unique to this call (lowercase,
// valid); fails the calling test when it cannot be created.
std::string new_bucket(objstore::S3Client& client, std::string_view label);

struct Anonymous {
  long status = 0;
  std::string body;
  std::string error;  // the transfer error, when there was no answer
};
// An unsigned GET of `url`, as any HTTP client or browser would make it.
Anonymous anonymous_get(const std::string& url);

}  // namespace objstore_testing
