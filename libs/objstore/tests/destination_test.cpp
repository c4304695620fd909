// DEST as the command line gets it, and the S3 settings read from the
// environment the way the AWS command line reads them.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "objstore/destination.h"
#include "objstore/s3.h"

namespace objstore {
namespace {

using Kind = StoreError::Kind;

struct DestRow {
  std::string text;
  // Either what it parses to...
  DestinationSpec::Kind kind = DestinationSpec::Kind::Folder;
  std::string bucket;
  std::string prefix;
  std::string path;
  // ...or its one-line error.
  std::string error;
};

void PrintTo(const DestRow& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class ParseDestination : public testing::TestWithParam<DestRow> {};

TEST_P(ParseDestination, GivesTheSpecOrAOneLineReason) {
  const DestRow& row = GetParam();
  auto spec = parse_destination(row.text);
  if (!row.error.empty()) {
    ASSERT_FALSE(spec) << "parsed: " << spec->bucket << spec->path;
    EXPECT_EQ(spec.error().kind(), Kind::BadDestination);
    EXPECT_EQ(spec.error().to_string(), row.error);
    return;
  }
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(spec->kind, row.kind);
  EXPECT_EQ(spec->bucket, row.bucket);
  EXPECT_EQ(spec->prefix, row.prefix);
  EXPECT_EQ(spec->path.string(), row.path);
}

constexpr auto S3 = DestinationSpec::Kind::S3;
constexpr auto Folder = DestinationSpec::Kind::Folder;
const std::string kBucketRule =
    " is not a bucket name (3 to 63 of a-z, 0-9, '.', '-', starting and ending with a letter or digit)";

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseDestination,
    testing::Values(
        DestRow{"s3://dist", S3, "dist", "", "", ""},
        DestRow{"s3://dist/", S3, "dist", "", "", ""},
        DestRow{"S3://dist/game/live/", S3, "dist", "game/live/", "", ""},
        DestRow{"s3://my.dist-1/a", S3, "my.dist-1", "a/", "", ""},
        DestRow{"file:///srv/www/dist", Folder, "", "", "/srv/www/dist", ""},
        DestRow{"file://localhost/srv/my%20dist", Folder, "", "", "/srv/my dist", ""},
        DestRow{"out/dist", Folder, "", "", "out/dist", ""},
        DestRow{"/abs/dist", Folder, "", "", "/abs/dist", ""},
        DestRow{"", Folder, "", "", "", "empty destination (expected s3://BUCKET[/PREFIX], file:///PATH or a folder)"},
        DestRow{"s3://", Folder, "", "", "", "s3://: no bucket name (write s3://BUCKET[/PREFIX])"},
        DestRow{"s3:///prefix", Folder, "", "", "", "s3:///prefix: no bucket name (write s3://BUCKET[/PREFIX])"},
        DestRow{"s3://My_Bucket/x", Folder, "", "", "", "s3://My_Bucket/x: \"My_Bucket\"" + kBucketRule},
        DestRow{"s3://ab", Folder, "", "", "", "s3://ab: \"ab\"" + kBucketRule},
        DestRow{"s3://dist//x", Folder, "", "", "",
                "s3://dist//x: the prefix has an empty, \".\" or \"..\" segment or a control character (write "
                "s3://BUCKET/A/B)"},
        DestRow{"s3://dist/a/../b", Folder, "", "", "",
                "s3://dist/a/../b: the prefix has an empty, \".\" or \"..\" segment or a control character (write "
                "s3://BUCKET/A/B)"},
        DestRow{"file://host/x", Folder, "", "", "", "file://host/x: a file:// URL needs an absolute path (file:///PATH)"},
        DestRow{"file:///x%zz", Folder, "", "", "", "file:///x%zz: bad percent-encoding"},
        DestRow{"file:///x%00y", Folder, "", "", "", "file:///x%00y: the path holds a NUL byte"},
        DestRow{"https://cdn.example/dist", Folder, "", "", "",
                "https://cdn.example/dist: cannot publish to an http(s) URL: for an S3-compatible server write "
                "s3://BUCKET[/PREFIX] and give the server's URL as the endpoint"},
        DestRow{"gs://bucket", Folder, "", "", "",
                "gs://bucket: unsupported scheme \"gs\" (expected s3://BUCKET[/PREFIX], file:///PATH or a folder)"}));

TEST(SafeName, AcceptsRelativeNamesOnly) {
  for (const char* good : {"manifest.json", "shards/ab/ab01.bin", "releases/7/release.json", ".hidden", "a..b"}) {
    EXPECT_TRUE(is_safe_name(good)) << good;
  }
  for (const char* bad : {"", "/abs", "trailing/", "a//b", "./a", "a/.", "../x", "a/../b", "a\\b", "a\tb"}) {
    EXPECT_FALSE(is_safe_name(bad)) << bad;
  }
}

struct EnvRow {
  const char* name;
  std::map<std::string, std::string> env;
  std::string endpoint_arg;
  // Either the settings...
  std::string endpoint;
  std::string region;
  std::string session_token;
  // ...or the error.
  Kind kind = Kind::Config;
  std::string error;
};

void PrintTo(const EnvRow& row, std::ostream* os) { *os << row.name; }

class FromEnvironment : public testing::TestWithParam<EnvRow> {};

TEST_P(FromEnvironment, ReadsWhatTheAwsCommandLineReads) {
  const EnvRow& row = GetParam();
  auto config = S3Config::from_environment(row.endpoint_arg, [&](const char* name) -> std::optional<std::string> {
    if (auto it = row.env.find(name); it != row.env.end()) return it->second;
    return std::nullopt;
  });
  if (!row.error.empty()) {
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), row.kind);
    EXPECT_EQ(config.error().to_string(), row.error);
    EXPECT_EQ(config.error().to_string().find("s3cr3t-VALUE"), std::string::npos);
    return;
  }
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->endpoint, row.endpoint);
  EXPECT_EQ(config->region, row.region);
  EXPECT_EQ(config->access_key, "AKID");
  EXPECT_EQ(config->secret_key, "s3cr3t-VALUE");
  EXPECT_EQ(config->session_token, row.session_token);
  EXPECT_TRUE(S3Client::create(*config));
}

const std::map<std::string, std::string> kKeys = {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t-VALUE"}};

std::map<std::string, std::string> keys_and(std::map<std::string, std::string> more) {
  more.insert(kKeys.begin(), kKeys.end());
  return more;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FromEnvironment,
    testing::Values(
        EnvRow{"Defaults", kKeys, "", "", "us-east-1", "", Kind::Config, ""},
        EnvRow{"EndpointAndRegion", keys_and({{"AWS_ENDPOINT_URL", "http://127.0.0.1:7480"}, {"AWS_REGION", "eu-west-1"}}),
               "", "http://127.0.0.1:7480", "eu-west-1", "", Kind::Config, ""},
        EnvRow{"ServiceEndpointWins",
               keys_and({{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_ENDPOINT_URL_S3", "http://b:2"}}), "", "http://b:2",
               "us-east-1", "", Kind::Config, ""},
        EnvRow{"ExplicitEndpointWins", keys_and({{"AWS_ENDPOINT_URL", "http://a:1"}}), "https://c", "https://c",
               "us-east-1", "", Kind::Config, ""},
        EnvRow{"DefaultRegionVariable", keys_and({{"AWS_DEFAULT_REGION", "ap-south-1"}}), "", "", "ap-south-1", "", Kind::Config, ""},
        EnvRow{"RegionOverDefaultRegion", keys_and({{"AWS_DEFAULT_REGION", "x"}, {"AWS_REGION", "y"}}), "", "", "y", "", Kind::Config, ""},
        EnvRow{"SessionToken", keys_and({{"AWS_SESSION_TOKEN", "TOKEN"}}), "", "", "us-east-1", "TOKEN", Kind::Config, ""},
        EnvRow{"NoKeys", {}, "", "", "", "", Kind::Config,
               "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
        EnvRow{"NoSecret", {{"AWS_ACCESS_KEY_ID", "AKID"}}, "", "", "", "", Kind::Config,
               "no S3 credentials: set AWS_SECRET_ACCESS_KEY"},
        EnvRow{"NoKeyId", {{"AWS_SECRET_ACCESS_KEY", "s3cr3t-VALUE"}}, "", "", "", "", Kind::Config,
               "no S3 credentials: set AWS_ACCESS_KEY_ID"},
        EnvRow{"EndpointNotHttp", kKeys, "ftp://x", "", "", "", Kind::BadDestination,
               "endpoint ftp://x: not an http:// or https:// URL"},
        EnvRow{"EndpointWithPath", kKeys, "http://x/bucket", "", "", "", Kind::BadDestination,
               "endpoint http://x/bucket: an endpoint has no path, query or fragment"},
        EnvRow{"EndpointWithoutHost", kKeys, "http://", "", "", "", Kind::BadDestination, "endpoint http://: no host"},
        EnvRow{"OtherSchemeWithCredentials", kKeys, "ftp://AKID:s3cr3t-VALUE@host", "", "", "", Kind::BadDestination,
               "the endpoint URL carries user information: give credentials in AWS_ACCESS_KEY_ID and "
               "AWS_SECRET_ACCESS_KEY"},
        EnvRow{"EndpointWithCredentials", kKeys, "http://AKID:s3cr3t-VALUE@host", "", "", "", Kind::BadDestination,
               "the endpoint URL carries user information: give credentials in AWS_ACCESS_KEY_ID and "
               "AWS_SECRET_ACCESS_KEY"}));

TEST(S3Addressing, PathStyleForACustomEndpointVirtualHostedForAws) {
  S3Config config;
  config.access_key = "AKID";
  config.secret_key = "SECRET";
  config.region = "eu-west-1";
  auto aws = S3Client::create(config);
  ASSERT_TRUE(aws);
  EXPECT_EQ(aws->object_url("dist", "shards/a b+c.bin"), "https://dist.s3.eu-west-1.amazonaws.com/shards/a%20b%2Bc.bin");
  // A dotted name would not match the wildcard certificate.
  EXPECT_EQ(aws->object_url("my.dist", "k"), "https://s3.eu-west-1.amazonaws.com/my.dist/k");

  config.endpoint = "http://127.0.0.1:7480/";
  auto custom = S3Client::create(config);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->object_url("dist", "m.json"), "http://127.0.0.1:7480/dist/m.json");
  config.path_style = false;
  auto virtual_hosted = S3Client::create(config);
  ASSERT_TRUE(virtual_hosted);
  EXPECT_EQ(virtual_hosted->object_url("dist", "m.json"), "http://dist.127.0.0.1:7480/m.json");
}

}  // namespace
}  // namespace objstore
