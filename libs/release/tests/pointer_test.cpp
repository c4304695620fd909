/*
 * Tests release pointers in four ways. It round-trips pointers through serialize_pointer and
 * parse_pointer with and without an expiry, and reads a plain release record as a legacy pointer.
 * It checks that malformed pointers are refused with a message naming the cause, and it covers UTC
 * time parsing and the expiry boundary.
 */
#include "release/pointer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using release::ReleasePointer;

constexpr const char* kId = "20261212T183000Z-3fa2c1b0d4e5";
const std::string kSha(64, 'a');

// Sequence 7 and a record url under "releases/<id>/" are the values the other tests compare
// against.
ReleasePointer sample() {
  ReleasePointer p;
  p.id = kId;
  p.sequence = 7;
  p.expires = "2027-01-11T18:30:00Z";
  p.record = release::FileRef{std::string("releases/") + kId + "/release.json", 959, kSha};
  return p;
}

TEST(ReleasePointer, RoundTripsAndIsPrettyPrinted) {
  // Both a set and an unset expiry must survive the round trip unchanged.
  for (const auto& expires : {std::optional<std::string>("2027-01-11T18:30:00Z"), std::optional<std::string>()}) {
    ReleasePointer p = sample();
    p.expires = expires;
    const auto text = release::serialize_pointer(p);
    ASSERT_TRUE(text);
    // The output must start with "{", a newline and a two-space-indented "id", so id is written
    // first.
    EXPECT_EQ(text->find("{\n  \"id\": "), 0u) << *text;
    const auto back = release::parse_pointer(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p);
  }
  EXPECT_EQ(release::pointer_comment(sample()), std::string("id:") + kId + " sequence:7");
}

TEST(ReleasePointer, ALegacyRootRecordReadsAsSequenceZero) {
  release::ReleaseRecord r;
  r.id = kId;
  r.generated_at = "2026-12-12T18:30:00Z";
  r.layout = "flat";
  r.manifest = release::FileRef{std::string("releases/") + kId + "/manifest.json", 10, kSha};
  r.boot_pack = release::FileRef{std::string("releases/") + kId + "/boot.qra", 20, kSha};
  // A serialized release record, not a pointer, goes to parse_pointer. It must read as legacy with
  // sequence 0 and no expiry, and its record reference must point to release.json with a size
  // equal to the record text's own length.
  const std::string text = *release::serialize_release(r);
  const auto p = release::parse_pointer(text);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->legacy);
  EXPECT_EQ(p->id, kId);
  EXPECT_EQ(p->sequence, 0u);
  EXPECT_FALSE(p->expires);
  EXPECT_EQ(p->record.url, std::string("releases/") + kId + "/release.json");
  EXPECT_EQ(p->record.size, text.size());
}

TEST(ReleasePointer, RefusesWhatIsNotAPointer) {
  const std::string record = std::string("{\"url\": \"releases/") + kId + "/release.json\", \"size\": 1, \"sha256\": \"" + kSha + "\"}";
  const std::string good_rest = ", \"expires\": null, \"record\": " + record + "}";
  struct Case {
    std::string json;
    std::string mentions;
  };
  // Each case pairs bad input with text its error must contain. Sequence 0 and -1 both fail,
  // expires must be present even when null, and 70000 spaces exceed the size limit.
  const std::vector<Case> cases = {
      {"[", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {"{\"id\": \"x\", \"sequence\": 1" + good_rest, "`id`"},
      {std::string("{\"id\": \"") + kId + "\", \"sequence\": 0" + good_rest, "`sequence`"},
      {std::string("{\"id\": \"") + kId + "\", \"sequence\": -1" + good_rest, "`sequence`"},
      {std::string("{\"id\": \"") + kId + "\", \"sequence\": 1, \"expires\": \"tomorrow\", \"record\": " + record + "}",
       "expires"},
      {std::string("{\"id\": \"") + kId + "\", \"sequence\": 1, \"record\": " + record + "}", "`expires`"},
      {std::string("{\"id\": \"") + kId + "\", \"sequence\": 1, \"expires\": null, \"record\": {\"url\": \"../x\", \"size\": 1, "
           "\"sha256\": \"" + kSha + "\"}}",
       "record url"},
      {std::string("{\"id\": \"") + kId + "\", \"sequence\": 1, \"expires\": null, \"record\": {\"url\": \"releases/" + kId +
           "/release.json\", \"size\": 1, \"sha256\": \"ABC\"}}",
       "sha256"},
      {std::string(70000, ' '), "more than"},
  };
  for (const Case& c : cases) {
    const auto parsed = release::parse_pointer(c.json);
    ASSERT_FALSE(parsed) << c.json.substr(0, 200);
    EXPECT_NE(parsed.error().message().find(c.mentions), std::string::npos) << parsed.error().message();
  }
}

TEST(ReleasePointer, ExpiryAndUtcTimes) {
  const int64_t at = *release::parse_utc("2027-01-11T18:30:00Z");
  EXPECT_EQ(release::format_utc(at), "2027-01-11T18:30:00Z");
  EXPECT_EQ(*release::parse_utc("1970-01-01T00:00:00Z"), 0);
  // February 30, a space in place of 'T', hour 24 and an empty string are all refused.
  for (const char* bad : {"2027-02-30T00:00:00Z", "2027-01-11 18:30:00Z", "2027-01-11T24:00:00Z", ""}) {
    EXPECT_FALSE(release::parse_utc(bad)) << bad;
  }
  ReleasePointer p = sample();
  EXPECT_FALSE(release::is_expired(p, at - 1));
  // Expiry is inclusive: the pointer counts as expired at its expires instant, but not one second
  // before.
  EXPECT_TRUE(release::is_expired(p, at));
  p.expires.reset();
  // Without expires, a pointer never expires, even at INT64_MAX.
  EXPECT_FALSE(release::is_expired(p, INT64_MAX));
}

}  // namespace
