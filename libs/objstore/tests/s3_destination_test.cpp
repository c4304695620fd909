// The S3 destination on the gateway: names below the DEST prefix, create-only
// and replace, listing and removal, opened from DEST and the environment as
// the command line opens it.
#include <gtest/gtest.h>

#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "objstore/destination.h"
#include "s3_env.h"

namespace objstore_testing {
namespace {

namespace fs = std::filesystem;
using objstore::Entry;
using objstore::PutMode;
using objstore::PutOutcome;

std::vector<PutOutcome> put_all(objstore::Destination& dest, const std::vector<objstore::PutFile>& files) {
  std::vector<PutOutcome> outcomes(files.size(), PutOutcome::Exists);
  dest.put(files, [&](size_t i, objstore::StoreResult<PutOutcome> r) {
    EXPECT_TRUE(r) << files[i].name << ": " << r.error().to_string();
    if (r) outcomes[i] = *r;
  });
  return outcomes;
}

TEST(S3Destination, PutsListsAndRemovesBelowItsPrefix) {
  auto s3 = s3_client();
  const std::string bucket = new_bucket(s3, "dest");
  ASSERT_TRUE(s3.put_bytes(bucket, "other/outside.bin", std::span<const uint8_t>(), {}));

  objstore::DestinationOptions options;
  options.getenv = fixture_getenv();
  options.jobs = 4;
  auto dest = objstore::open_destination("s3://" + bucket + "/game/live", options);
  ASSERT_TRUE(dest) << dest.error().to_string();
  EXPECT_EQ((*dest)->describe(), "s3://" + bucket + "/game/live/");

  common_testing::TempDir temp;
  common_testing::write_text(temp / "a", "aaaa");
  common_testing::write_text(temp / "b", "bb");
  const std::vector<objstore::PutFile> files = {
      {"shards/aa/a.bin", temp / "a", PutMode::CreateOnly, "application/octet-stream", "public, max-age=31536000, immutable"},
      {"manifest.json", temp / "b", PutMode::Replace, "application/json", "no-cache"},
      {"../escape", temp / "a", PutMode::CreateOnly, {}, {}},
  };
  std::vector<objstore::StoreResult<PutOutcome>> results(files.size(), PutOutcome::Exists);
  (*dest)->put(files, [&](size_t i, objstore::StoreResult<PutOutcome> r) { results[i] = std::move(r); });
  ASSERT_TRUE(results[0]) << results[0].error().to_string();
  EXPECT_EQ(*results[0], PutOutcome::Written);
  ASSERT_TRUE(results[1]) << results[1].error().to_string();
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().kind(), objstore::StoreError::Kind::BadName);

  auto head = s3.head(bucket, "game/live/manifest.json");
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->content_type, "application/json");
  EXPECT_EQ(head->cache_control, "no-cache");

  auto listed = (*dest)->list();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<Entry>{{"manifest.json", 2}, {"shards/aa/a.bin", 4}}));
  auto shards = (*dest)->list("shards/");
  ASSERT_TRUE(shards);
  EXPECT_EQ(*shards, (std::vector<Entry>{{"shards/aa/a.bin", 4}}));

  // Again: the immutable file exists, the replaceable one is written again.
  common_testing::write_text(temp / "a", "changed");
  EXPECT_EQ(put_all(**dest, {files[0], files[1]}), (std::vector{PutOutcome::Exists, PutOutcome::Written}));
  auto kept = s3.get(bucket, "game/live/shards/aa/a.bin");
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), "aaaa");

  const std::vector<std::string> names = {"shards/aa/a.bin", "manifest.json", "never-there"};
  (*dest)->remove(names, [&](size_t i, objstore::StoreResult<void> r) { EXPECT_TRUE(r) << names[i]; });
  listed = (*dest)->list();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(s3.head(bucket, "other/outside.bin"));
}

}  // namespace
}  // namespace objstore_testing
