// Opening a distribution through its signed release record, as a game
// client does: the current release and a kept one, each with its own boot
// pack, and a kept release's altered copy refused by its URL.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "client/release.h"
#include "dat/archive.h"
#include "http_fixture.h"

namespace client_testing {
namespace {

using client::ClientError;
using client::ReleaseTrust;
using client::open_release;

uint64_t boot_records(const fs::path& archive) {
  auto reader = dat::QraReader::open(archive);
  EXPECT_TRUE(reader) << archive;
  return reader ? reader->header().entry_count : 0;
}

TEST(Release, OpensTheCurrentAndAKeptReleaseThroughTheSignedRecord) {
  Published site("lib-release");
  Published keys("lib-release-keys");
  const std::string key = (keys.dir() / "k.key").string();
  const std::string pub = (keys.dir() / "k.pub").string();
  const ToolRun made = run_tool(DAT_SHARD_EXE, {"keygen", "--secret-key", key, "--public-key", pub});
  ASSERT_EQ(made.status, 0) << describe(made);
  // Two releases of the same records around two spawn landblocks: two boot packs.
  for (const char* spawn : {"0xA9B3", "0xA9B4"}) {
    const ToolRun r = run_tool(DAT_SHARD_EXE, {"shard", "--input", sample_archive().string(), "--out-dir",
                                               site.dir().string(), "--quiet", "--spawn-landblock", spawn,
                                               "--sign-key", key});
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  auto record = release::parse_release(read_text(site.dir() / "release.json"));
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->previous);
  const std::string old_id = *record->previous;
  const fs::path old_boot = site.dir() / "releases" / old_id / "boot.qra";
  ASSERT_NE(boot_records(old_boot), boot_records(site.dir() / "boot.qra"));
  auto trusted = release::parse_public_key(read_text(pub));
  ASSERT_TRUE(trusted);

  ReleaseTrust current{*trusted, std::nullopt};
  ReleaseTrust kept{*trusted, old_id};
  for (const auto& [trust, manifest, boot] :
       {std::tuple{current, std::string("manifest.json"), site.dir() / "boot.qra"},
        std::tuple{kept, "releases/" + old_id + "/manifest.json", old_boot}}) {
    auto opened = open_release(site.url(), {}, trust);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_TRUE(opened->release.signature_checked);
    EXPECT_EQ(opened->distribution.manifest_url(), site.url() + manifest);
    auto pack = opened->distribution.boot_pack();
    ASSERT_TRUE(pack) << pack.error().to_string();
    EXPECT_EQ(pack->header().entry_count, boot_records(boot));
    EXPECT_TRUE(opened->distribution.get("eor/portal:0x0E000002")) << manifest;
  }

  // The kept release's boot pack copy altered (a new file in its place).
  auto altered = read_bytes(old_boot);
  altered[altered.size() / 2] ^= 0xFF;
  fs::remove(old_boot);
  write_bytes(old_boot, altered);
  auto opened = open_release(site.url(), {}, kept);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto pack = opened->distribution.boot_pack();
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().kind(), ClientError::Kind::DigestMismatch);
  EXPECT_TRUE(pack.error().to_string().starts_with(site.url() + "releases/" + old_id + "/boot.qra: sha256 mismatch"))
      << pack.error().to_string();
  auto live = open_release(site.url(), {}, current);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->distribution.boot_pack());
}

}  // namespace
}  // namespace client_testing
