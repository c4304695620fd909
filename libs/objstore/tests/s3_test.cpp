// The S3 client against a real Ceph object gateway (the `objstore_s3`
// fixture): signing, headers through HEAD, create-only, paginated listings,
// deletes, public reads, and errors that never show a credential.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "objstore/s3.h"
#include "s3_env.h"

namespace objstore_testing {
namespace {

namespace fs = std::filesystem;
using objstore::PutOptions;
using objstore::PutOutcome;
using objstore::StoreError;
using Kind = objstore::StoreError::Kind;

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

PutOptions with_headers(std::string content_type, std::string cache_control) {
  PutOptions o;
  if (!content_type.empty()) o.content_type = std::move(content_type);
  o.cache_control = std::move(cache_control);
  return o;
}

PutOptions create_only() {
  PutOptions o;
  o.create_only = true;
  return o;
}

PutOptions public_read() {
  PutOptions o;
  o.acl = objstore::Acl::PublicRead;
  return o;
}

std::string get_text(objstore::S3Client& s3, const std::string& bucket, const std::string& key) {
  auto got = s3.get(bucket, key);
  EXPECT_TRUE(got) << got.error().to_string();
  return got ? text(*got) : std::string();
}

TEST(S3Signing, AcceptedWithTheRightSecretRefusedWithAWrongOne) {
  auto s3 = s3_client();
  const std::string bucket = new_bucket(s3, "signing");  // a signed request the gateway accepted
  ASSERT_TRUE(s3.put_bytes(bucket, "k", bytes("body"), {}));

  objstore::S3Config wrong = s3_config();
  const std::string right_secret = wrong.secret_key;
  wrong.secret_key = "WRONG-secret-7f3a9c51d2e84b06a1c9e5f7b3d2a8c4";
  auto bad = s3_client(wrong);

  struct Row {
    const char* what;
    std::function<std::optional<StoreError>()> run;
  };
  const std::vector<Row> rows = {
      {"put", [&] { auto r = bad.put_bytes(bucket, "k2", bytes("x"), {}); return r ? std::nullopt : std::optional(r.error()); }},
      {"get", [&] { auto r = bad.get(bucket, "k"); return r ? std::nullopt : std::optional(r.error()); }},
      {"head", [&] { auto r = bad.head(bucket, "k"); return r ? std::nullopt : std::optional(r.error()); }},
      {"list", [&] { auto r = bad.list(bucket, ""); return r ? std::nullopt : std::optional(r.error()); }},
      {"remove", [&] { auto r = bad.remove(bucket, "k"); return r ? std::nullopt : std::optional(r.error()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto error = row.run();
    ASSERT_TRUE(error) << "a request signed with a wrong secret was accepted";
    EXPECT_EQ(error->kind(), Kind::Forbidden) << error->to_string();
    EXPECT_EQ(error->http_status(), 403);
    EXPECT_EQ(error->to_string().find(wrong.secret_key), std::string::npos) << error->to_string();
    EXPECT_EQ(error->to_string().find(right_secret), std::string::npos) << error->to_string();
    EXPECT_NE(error->to_string().find("HTTP 403"), std::string::npos) << error->to_string();
  }
  // The object is untouched, and nothing was written by the refused PUT.
  EXPECT_EQ(get_text(s3, bucket, "k"), "body");
  auto missing = s3.head(bucket, "k2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
}

TEST(S3Signing, FailuresNeverShowCredentials) {
  objstore::S3Config config = s3_config();
  const std::string secret = config.secret_key;
  config.session_token = "TOKEN-e2b9d7c4a1f86035b7e9c2d4a6f8b0c1";
  config.secret_key = "WRONG-secret-with-a-session-token-0123456789";
  auto with_token = s3_client(config);

  objstore::S3Config closed = s3_config();
  closed.endpoint = "http://127.0.0.1:9";  // the discard port: nothing listens
  closed.retries = 1;
  auto unreachable = s3_client(closed);

  auto s3 = s3_client();
  const std::string bucket = new_bucket(s3, "creds");
  const fs::path nowhere = "/nonexistent/objstore-test/file.bin";

  std::vector<StoreError> errors;
  auto collect = [&](auto result) {
    EXPECT_FALSE(result) << "expected a failure";
    if (!result) errors.push_back(result.error());
  };
  collect(with_token.put_bytes(bucket, "k", bytes("x"), {}));
  collect(unreachable.put_bytes(bucket, "k", bytes("x"), {}));
  collect(unreachable.list(bucket, ""));
  collect(s3.put_file(bucket, "k", nowhere, {}));
  collect(s3.get("no-such-bucket-anywhere", "k"));
  collect(s3.put_bytes("Not_A_Bucket", "k", bytes("x"), {}));
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[1].kind(), Kind::Transport) << errors[1].to_string();
  EXPECT_EQ(errors[3].kind(), Kind::LocalFs);
  EXPECT_EQ(errors[3].path(), nowhere);
  EXPECT_EQ(errors[4].kind(), Kind::NotFound);
  EXPECT_EQ(errors[4].s3_code(), "NoSuchBucket");
  EXPECT_EQ(errors[5].kind(), Kind::BadDestination);
  EXPECT_EQ(errors[0].kind(), Kind::Forbidden);
  for (const StoreError& e : errors) {
    SCOPED_TRACE(e.to_string());
    EXPECT_EQ(e.to_string().find(secret), std::string::npos);
    EXPECT_EQ(e.to_string().find(config.secret_key), std::string::npos);
    EXPECT_EQ(e.to_string().find(config.session_token), std::string::npos);
    EXPECT_EQ(e.to_string().find('\n'), std::string::npos);
  }
}

TEST(S3Put, HeadersRoundTripThroughHead) {
  auto s3 = s3_client();
  const std::string bucket = new_bucket(s3, "headers");
  common_testing::TempDir temp;
  const fs::path file = temp / "manifest.json";
  common_testing::write_text(file, R"({"version":2})");

  struct Row {
    std::string key;
    PutOptions options;
    std::string content_type;   // as HEAD reports it
    std::string cache_control;
  };
  const std::vector<Row> rows = {
      {"manifest.json", with_headers("application/json", "no-cache"), "application/json", "no-cache"},
      {"shards/ab/ab01.bin",
       with_headers("", "public, max-age=31536000, immutable"),
       "application/octet-stream",
       "public, max-age=31536000, immutable"},
      {"odd names/a+b c%.bin", {}, "application/octet-stream", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    auto put = s3.put_file(bucket, row.key, file, row.options);
    ASSERT_TRUE(put) << put.error().to_string();
    EXPECT_EQ(*put, PutOutcome::Written);
    auto info = s3.head(bucket, row.key);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->size, 13u);
    EXPECT_EQ(info->content_type, row.content_type);
    EXPECT_EQ(info->cache_control, row.cache_control);
    EXPECT_FALSE(info->etag.empty());
    EXPECT_EQ(get_text(s3, bucket, row.key), R"({"version":2})");
  }
  auto listed = s3.list(bucket, "odd names/");
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, "odd names/a+b c%.bin");
}

TEST(S3Put, BodiesStreamFromFilesOfAnySize) {
  auto s3 = s3_client();
  const std::string bucket = new_bucket(s3, "sizes");
  common_testing::TempDir temp;
  // Empty, one byte, and a boot pack's few megabytes (more than one read
  // buffer, not a multiple of it).
  for (const size_t size : {size_t{0}, size_t{1}, size_t{(6u << 20) + 12345}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>((i * 7919) >> 3);
    const fs::path file = temp / ("f" + std::to_string(size));
    ASSERT_NO_FATAL_FAILURE(common_testing::write_bytes(file, body));
    const std::string key = "blob-" + std::to_string(size);
    auto put = s3.put_file(bucket, key, file, {});
    ASSERT_TRUE(put) << put.error().to_string();
    auto got = s3.get(bucket, key, 8u << 20);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == body);
  }
  // Past the single-request limit: refused before any request, naming the file.
  objstore::S3Config small = s3_config();
  small.max_put_bytes = 1u << 20;
  auto limited = s3_client(small);
  const fs::path big = temp / ("f" + std::to_string((6u << 20) + 12345));
  auto refused = limited.put_file(bucket, "big", big, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::TooLarge);
  EXPECT_EQ(refused.error().path(), big);
  EXPECT_FALSE(s3.head(bucket, "big"));
}

TEST(S3Put, CreateOnlyReportsExistsAndLeavesTheObject) {
  auto s3 = s3_client();
  const std::string bucket = new_bucket(s3, "create-only");
  auto first = s3.put_bytes(bucket, "shards/x.bin", bytes("first"), create_only());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, PutOutcome::Written);
  auto second = s3.put_bytes(bucket, "shards/x.bin", bytes("second body"), create_only());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, PutOutcome::Exists);
  EXPECT_EQ(get_text(s3, bucket, "shards/x.bin"), "first");

  // Without create-only the same PUT replaces it.
  auto replace = s3.put_bytes(bucket, "shards/x.bin", bytes("second body"), {});
  ASSERT_TRUE(replace) << replace.error().to_string();
  EXPECT_EQ(*replace, PutOutcome::Written);
  EXPECT_EQ(get_text(s3, bucket, "shards/x.bin"), "second body");
}

TEST(S3Batch, ConcurrentPutsThenAListingOfShortPagesHoldsEveryKeyOnce) {
  auto s3 = s3_client();
  const std::string bucket = new_bucket(s3, "listing");
  common_testing::TempDir temp;
  std::vector<objstore::PutItem> items;
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "file" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(common_testing::write_text(temp / name, std::string(static_cast<size_t>(i), 'x')));
    // 31 under the prefix, the rest beside it ("p" and "pre" share its first letters).
    const std::string key = i < 31 ? "pre/" + name : (i % 2 ? "p/" : "pre") + name;
    if (i < 31) expected.insert(key);
    items.push_back({bucket, key, temp / name, create_only()});
  }
  std::vector<int> calls(items.size(), 0);
  s3.put_files(items, [&](size_t i, objstore::StoreResult<PutOutcome> r) {
    ++calls[i];
    EXPECT_TRUE(r && *r == PutOutcome::Written) << (r ? "exists" : r.error().to_string());
  });
  EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](int c) { return c == 1; }));

  for (const unsigned page : {1u, 4u, 1000u}) {
    SCOPED_TRACE(page);
    auto listed = s3.list(bucket, "pre/", page);
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::multiset<std::string> keys;
    for (const auto& object : *listed) {
      keys.insert(object.key);
      const int i = std::stoi(object.key.substr(8));
      EXPECT_EQ(object.size, static_cast<uint64_t>(i)) << object.key;
    }
    EXPECT_EQ(keys, std::multiset<std::string>(expected.begin(), expected.end()));
  }
}

TEST(S3Delete, RemovesObjectsAndAMissingKeyIsNoError) {
  auto s3 = s3_client();
  const std::string bucket = new_bucket(s3, "delete");
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    keys.push_back("d/" + std::to_string(i));
    ASSERT_TRUE(s3.put_bytes(bucket, keys.back(), bytes("x"), {}));
  }
  ASSERT_TRUE(s3.put_bytes(bucket, "keep", bytes("x"), {}));
  keys.push_back("d/never-there");
  size_t ok = 0;
  s3.remove_many(bucket, keys, [&](size_t, objstore::StoreResult<void> r) {
    EXPECT_TRUE(r) << r.error().to_string();
    ok += r.has_value();
  });
  EXPECT_EQ(ok, keys.size());
  auto listed = s3.list(bucket, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, "keep");
  auto gone = s3.head(bucket, "d/3");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::NotFound);
  EXPECT_EQ(gone.error().http_status(), 404);

  // A bucket with an object left cannot go.
  auto busy = s3.delete_bucket(bucket);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Kind::Conflict);
  EXPECT_EQ(busy.error().s3_code(), "BucketNotEmpty");
  ASSERT_TRUE(s3.remove(bucket, "keep"));
  EXPECT_TRUE(s3.delete_bucket(bucket));
}

TEST(S3PublicRead, ByCannedAclOrByBucketPolicy) {
  auto s3 = s3_client();
  const std::string acl_bucket = new_bucket(s3, "acl");
  ASSERT_TRUE(s3.put_bytes(acl_bucket, "public.bin", bytes("open"), public_read()));
  ASSERT_TRUE(s3.put_bytes(acl_bucket, "private.bin", bytes("closed"), {}));
  const Anonymous open = anonymous_get(s3.object_url(acl_bucket, "public.bin"));
  EXPECT_EQ(open.status, 200) << open.error;
  EXPECT_EQ(open.body, "open");
  EXPECT_EQ(anonymous_get(s3.object_url(acl_bucket, "private.bin")).status, 403);

  const std::string policy_bucket = new_bucket(s3, "policy");
  ASSERT_TRUE(s3.put_bytes(policy_bucket, "d/any.bin", bytes("by policy"), {}));
  EXPECT_EQ(anonymous_get(s3.object_url(policy_bucket, "d/any.bin")).status, 403);
  const std::string policy = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*",)"
                             R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::)" +
                             policy_bucket + R"(/*"]}]})";
  auto set = s3.put_bucket_policy(policy_bucket, policy);
  ASSERT_TRUE(set) << set.error().to_string();
  const Anonymous read = anonymous_get(s3.object_url(policy_bucket, "d/any.bin"));
  EXPECT_EQ(read.status, 200) << read.error;
  EXPECT_EQ(read.body, "by policy");
  // Reading objects is allowed; listing the bucket is not.
  EXPECT_EQ(anonymous_get(s3.object_url(policy_bucket, "")).status, 403);
}

}  // namespace
}  // namespace objstore_testing
