// Transfer faults, one row each, served by the in-process server: what the
// client reports, or that it recovers, and how many requests it made.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "client/distribution.h"
#include "fault_server.h"
#include "manifest/manifest.h"

namespace client_testing {
namespace {

// The key that every parameterised row fetches; expected error texts begin with it, so it must
// match the entry that serve_distribution writes.
constexpr const char* kKey = "eor/portal:0x0E000002";

// 300 bytes cycling 'a' to 'z'. Byte 7 is a lowercase letter, so overwriting it with 'Z' always
// changes the digest.
std::string record_body() {
  std::string body;
  for (int i = 0; i < 300; ++i) body.push_back(static_cast<char>('a' + i % 26));
  return body;
}

// Hex SHA-256 over the string's raw bytes; the empty-string digest only fills the boot pack entry,
// which nothing in this file requests.
std::string sha_of(const std::string& text) {
  return manifest::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A flat distribution of one record, served by `server`; returns the shard's path.
std::string serve_distribution(FaultServer& server) {
  const std::string body = record_body();
  manifest::Manifest m;
  m.generated_at = "2026-01-01T00:00:00Z";
  m.boot_pack = {"boot.qra", 0, sha_of(""), {}};
  const std::string sha = sha_of(body);
  // Recorded size 300 is the length that ShorterThanRecorded (299) and LongerThanRecordedIsCutOff
  // (100300) are measured against.
  m.shards[kKey] = {sha, body.size(), "shards/" + sha + ".bin"};
  // A one-reply script, so every request for the manifest gets the same body.
  server.script("/manifest.json", {Reply{200, *manifest::serialize_manifest(m), {}, SIZE_MAX, false}});
  // The leading slash matches the request path the server sees; since url() already ends in '/',
  // the client's URL is url() + shard.substr(1).
  return "/shards/" + sha + ".bin";
}

struct FaultRow {
  const char* name;
  std::vector<Reply> replies;  // for the shard
  std::string error;           // expected text after "<key>: <url>: "; empty when it recovers
  int requests;                // requests the shard gets
  // Only Trickled sets this, because its byte count depends on timing.
  std::string error_end = {};  // when set, `error` is the text's start and this its end
};

// gtest prints parameters through PrintTo; printing just the name keeps failure output from
// dumping whole reply bodies.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

Reply ok() { return Reply{200, record_body(), {}, SIZE_MAX, false}; }
Reply status(int code, std::vector<std::string> headers = {}) { return Reply{code, "busy", std::move(headers), SIZE_MAX, false}; }
// Content-Length still announces 300 bytes but only 100 are sent, so the client sees 200
// remaining.
Reply truncated() { return Reply{200, record_body(), {}, 100, false}; }
// Sends 10 bytes, then holds the connection open without closing until the server is destroyed.
Reply stalled() { return Reply{200, record_body(), {}, 10, true}; }
// Five bytes a second, then the rest never comes: far below the floor.
Reply trickled() { return Reply{200, record_body(), {}, SIZE_MAX, false, 1, 200}; }
// No Content-Length: a 4096-byte page is resent until the client disconnects or the server stops.
Reply endless(int code) { return Reply{code, std::string(4096, 'e'), {}, SIZE_MAX, false, 0, 0, true}; }
// Same length and status, so only the digest check can tell it apart.
Reply wrong_bytes() {
  Reply r = ok();
  r.body[7] = 'Z';
  return r;
}
// 100300 bytes where the manifest records 300.
Reply longer() {
  Reply r = ok();
  r.body += std::string(100000, 'x');
  return r;
}

std::vector<FaultRow> fault_rows() {
  // The same one-byte edit as wrong_bytes, so the row can spell out the digest the client will
  // compute.
  std::string wrong = record_body();
  wrong[7] = 'Z';
  return {
      {"Served", {ok()}, "", 1},
      {"ServiceUnavailableTwiceThenOk", {status(503), status(503), ok()}, "", 3},
      {"TooManyRequestsThenOk", {status(429), ok()}, "", 2},
      {"RequestTimeoutThenOk", {status(408), ok()}, "", 2},
      {"RetryAfterHonoured", {status(503, {"Retry-After: 1"}), ok()}, "", 2},
      {"TruncatedOnceThenOk", {truncated(), ok()}, "", 2},
      {"TruncatedEveryTime",
       {truncated()},
       "body cut short: transfer closed with 200 bytes remaining to read (3 attempts)",
       3},
      {"ServerErrorEveryTime", {status(500)}, "HTTP 500 (3 attempts)", 3},
      {"NotFoundIsNotRetried", {status(404)}, "HTTP 404", 1},
      {"ForbiddenIsNotRetried", {status(403)}, "HTTP 403", 1},
      {"WrongBytesAreNotRetried",
       {wrong_bytes()},
       "sha256 mismatch (expected " + sha_of(record_body()) + ", got " + sha_of(wrong) + ")",
       1},
      {"LongerThanRecordedIsCutOff", {longer()}, "body longer than the recorded 300 bytes (cut off)", 1},
      {"ShorterThanRecorded", {Reply{200, record_body().substr(0, 299), {}, SIZE_MAX, false}}, "size 299, expected 300", 1},
      // A timeout is retried once only, whatever `retries` says. Ten bytes
      // came in the first second: below the floor.
      {"Stalled", {stalled()}, "timed out: 10 bytes in 1 s, under the floor of 1024 bytes/s (2 attempts)", 2},
      {"StalledBeforeTheBody", {Reply{200, record_body(), {}, 0, true}}, "timed out: no progress for 1 s (2 attempts)", 2},
      {"Trickled", {trickled()}, "timed out: ", 2, " bytes in 1 s, under the floor of 1024 bytes/s (2 attempts)"},
      // Endless error pages are cut at a small cap: a final status at once,
      // a retriable one after its retries.
      {"EndlessNotFound", {endless(404)}, "HTTP 404", 1},
      {"EndlessServerError", {endless(503)}, "HTTP 503 (3 attempts)", 3},
  };
}

class FaultTest : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultTest, ReportsOrRecovers) {
  const FaultRow& row = GetParam();
  FaultServer server;
  const std::string shard = serve_distribution(server);
  server.script(shard, row.replies);

  client::Options options;
  // Two retries make a retriable failure cost 3 requests, the count in those rows; the 0.01 s
  // backoff keeps retried rows fast.
  options.retries = 2;
  options.backoff_seconds = 0.01;
  // The rows' timeout messages speak of progress within 1 s, so this value is part of their
  // expected texts.
  options.timeout_seconds = 1;
  auto dist = client::Distribution::open(server.url(), options);
  ASSERT_TRUE(dist) << dist.error().to_string();

  // Measured only for RetryAfterHonoured: with a 0.01 s backoff, taking at least 0.95 s shows the
  // one-second Retry-After was waited out.
  const auto start = std::chrono::steady_clock::now();
  auto record = dist->get(kKey);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (row.error.empty()) {
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(std::string(record->body.begin(), record->body.end()), record_body());
    EXPECT_EQ(record->url, server.url() + shard.substr(1));
  } else if (!row.error_end.empty()) {
    ASSERT_FALSE(record);
    const std::string text = record.error().to_string();
    EXPECT_TRUE(text.starts_with(std::string(kKey) + ": " + server.url() + shard.substr(1) + ": " + row.error)) << text;
    EXPECT_TRUE(text.ends_with(row.error_end)) << text;
  } else {
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().to_string(), std::string(kKey) + ": " + server.url() + shard.substr(1) + ": " + row.error);
  }
  // hits counts every request for the shard path, retries included.
  EXPECT_EQ(server.hits(shard), row.requests);
  if (std::string(row.name) == "RetryAfterHonoured") {
    EXPECT_GE(seconds, 0.95);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTest, testing::ValuesIn(fault_rows()),
                         [](const testing::TestParamInfo<FaultRow>& p) { return std::string(p.param.name); });

TEST(FaultTest, ManifestFaultsNameTheManifestUrl) {
  struct Row {
    std::string body;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"{\"version\": 3}", "unsupported manifest version 3"},
      {"not json", "is not valid JSON"},
      {"[1]", "is not a JSON object"},
      {"{\"version\": 1}", "does not parse as a flat manifest: missing field"},
      {"{\"version\": 2}", "does not parse as a catalog manifest: missing field"},
      // Refused before a parser sees it.
      {std::string(1 << 20, '['), "JSON nests deeper than 64 levels (at byte 64)"},
      {"{\"version\": 1, \"pad\": " + std::string(64, '[') + "}", "JSON nests deeper than 64 levels (at byte 85)"},
  };
  // A fresh server per row, so each scripted manifest body is served alone.
  for (const Row& row : rows) {
    FaultServer server;
    server.script("/manifest.json", {Reply{200, row.body, {}, SIZE_MAX, false}});
    auto dist = client::Distribution::open(server.url());
    ASSERT_FALSE(dist) << row.body;
    EXPECT_EQ(dist.error().kind(), client::ClientError::Kind::Manifest);
    EXPECT_TRUE(dist.error().to_string().starts_with(server.url() + "manifest.json: " + row.error))
        << dist.error().to_string();
  }

  FaultServer server;
  // 5000 spaces against a 4096-byte limit; the message names the limit, not the size served.
  server.script("/manifest.json", {Reply{200, std::string(5000, ' '), {}, SIZE_MAX, false}});
  client::Options small;
  small.max_manifest_bytes = 4096;
  auto dist = client::Distribution::open(server.url(), small);
  ASSERT_FALSE(dist);
  EXPECT_EQ(dist.error().to_string(),
            server.url() + "manifest.json: body longer than the 4096-byte limit (cut off)");
}

// The shard's URL answers with a redirect: the record names where its bytes
// came from.
TEST(FaultTest, RecordNamesTheUrlThatServedIt) {
  FaultServer server;
  const std::string shard = serve_distribution(server);
  // A relative Location under the same server; the record must report the redirect target, not the
  // URL in the manifest.
  server.script(shard, {Reply{302, "", {"Location: /elsewhere" + shard}, SIZE_MAX, false}});
  server.script("/elsewhere" + shard, {ok()});
  auto dist = client::Distribution::open(server.url());
  ASSERT_TRUE(dist) << dist.error().to_string();
  auto record = dist->get(kKey);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->url, server.url() + "elsewhere" + shard);
}

// A size the memory budget cannot hold fails its key alone, before any
// request; sizes that fit only one after another wait for each other; the
// other keys of the call are fetched.
TEST(FaultTest, ClaimedSizesAreChargedPerKey) {
  const std::string body = record_body();
  const std::string sha = sha_of(body);
  manifest::Manifest m;
  m.generated_at = "2026-01-01T00:00:00Z";
  m.boot_pack = {"boot.qra", 0, sha_of(""), {}};
  m.shards[kKey] = {sha, body.size(), "shards/" + sha + ".bin"};
  // 2^50 = 1125899906842624 bytes, which can never fit the 1 MiB budget.
  m.shards["eor/portal:0x0E000001"] = {sha, uint64_t{1} << 50, "shards/huge.bin"};
  // 600 << 10 = 614400 bytes: one fits next to the 300-byte record, but two need 1228800, over
  // 1048576, so the two requests for this key take turns.
  m.shards["eor/portal:0x0E000003"] = {sha, 600 << 10, "shards/large.bin"};
  FaultServer server;
  server.script("/manifest.json", {Reply{200, *manifest::serialize_manifest(m), {}, SIZE_MAX, false}});
  server.script("/shards/" + sha + ".bin", {ok()});
  // Scripted with an endless reply so that any request at all would be noticed; the test expects
  // none.
  server.script("/shards/huge.bin", {endless(200)});

  client::Options options;
  options.max_memory = 1 << 20;
  auto dist = client::Distribution::open(server.url(), options);
  ASSERT_TRUE(dist) << dist.error().to_string();
  // 300 bytes and 600 KiB fit the budget together, a second 600 KiB only
  // once the first is done; 2^50 never does.
  const std::vector<std::string> keys = {"eor/portal:0x0E000001", kKey, "eor/portal:0x0E000003", "eor/portal:0x0E000003"};
  // Results come back in the order of the keys, duplicates included.
  const auto results = dist->get_many(keys);
  ASSERT_EQ(results.size(), 4u);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().kind(), client::ClientError::Kind::TooLarge);
  EXPECT_EQ(results[0].error().to_string(),
            "eor/portal:0x0E000001: " + server.url() +
                "shards/huge.bin: recorded size 1125899906842624 cannot be held: needs 1125899906842624 bytes, "
                "over the memory budget of 1048576 bytes");
  ASSERT_TRUE(results[1]) << results[1].error().to_string();
  EXPECT_EQ(std::string(results[1]->body.begin(), results[1]->body.end()), body);
  for (size_t i : {2u, 3u}) {
    ASSERT_FALSE(results[i]);  // both fetched: 404
    EXPECT_EQ(results[i].error().kind(), client::ClientError::Kind::NotFound) << results[i].error().to_string();
  }
  // The oversized key fails on its recorded size alone, without a request.
  EXPECT_EQ(server.hits("/shards/huge.bin"), 0);
  // large.bin has no script, so each fetch gets the server's default 404; two hits show the
  // duplicate key was fetched twice, not shared.
  EXPECT_EQ(server.hits("/shards/large.bin"), 2);
}

TEST(FaultTest, PathsLeadingOutsideTheRootAreRefusedWithoutARequest) {
  const std::string body = record_body();
  manifest::Manifest m;
  m.generated_at = "2026-01-01T00:00:00Z";
  m.boot_pack = {"boot.qra", 0, sha_of(""), {}};
  // Two ".." steps from "shards/" climb above the distribution root.
  m.shards[kKey] = {sha_of(body), body.size(), "shards/../../outside.bin"};
  FaultServer server;
  server.script("/manifest.json", {Reply{200, *manifest::serialize_manifest(m), {}, SIZE_MAX, false}});
  auto dist = client::Distribution::open(server.url());
  ASSERT_TRUE(dist) << dist.error().to_string();
  auto got = dist->get(kKey);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), client::ClientError::Kind::Manifest);
  EXPECT_EQ(got.error().to_string(), std::string(kKey) + ": " + server.url() +
                                         ": path \"shards/../../outside.bin\" leads outside the distribution");
  EXPECT_EQ(server.hits("/outside.bin"), 0);

  // An absolute path in the boot pack entry is refused at open, before any record is fetched.
  m.boot_pack.url = "/etc/passwd";
  server.script("/manifest.json", {Reply{200, *manifest::serialize_manifest(m), {}, SIZE_MAX, false}});
  auto refused = client::Distribution::open(server.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            server.url() + "manifest.json: boot_pack url \"/etc/passwd\" leads outside the distribution");
}

TEST(FaultTest, UnreachableServerIsAConnectionFailure) {
  // A port that was free a moment ago: bind, read it, close.
  std::string url;
  {
    // The probe closes its socket at the end of this block, so nothing listens on the port the
    // client then dials.
    FaultServer probe;
    url = probe.url();
  }
  client::Options options;
  // One retry: a failed connection is reported after 2 attempts.
  options.retries = 1;
  options.backoff_seconds = 0.01;
  auto dist = client::Distribution::open(url, options);
  ASSERT_FALSE(dist);
  EXPECT_EQ(dist.error().kind(), client::ClientError::Kind::Connect);
  EXPECT_TRUE(dist.error().to_string().starts_with(url + "manifest.json: connection failed: ")) << dist.error().to_string();
  EXPECT_TRUE(dist.error().to_string().ends_with("(2 attempts)")) << dist.error().to_string();
}

TEST(FaultTest, BadSources) {
  // No server runs here: every string must be refused by open itself with BadSource.
  for (const char* source : {"", "ftp://host/x", "http://", "http:///path", "https://host/d?x=1", "file://relative"}) {
    auto dist = client::Distribution::open(source);
    ASSERT_FALSE(dist) << source;
    EXPECT_EQ(dist.error().kind(), client::ClientError::Kind::BadSource) << source;
  }
}

}  // namespace
}  // namespace client_testing
