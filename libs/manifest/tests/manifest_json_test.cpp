/*
 * Tests the manifest JSON codec. serialize_manifest writes a fixed pretty layout with a set key
 * order and minimal escaping, and reports invalid UTF-8 as an error value. parse_manifest reads
 * that text back, skips unknown members, makes shard keys canonical, bounds nesting and input
 * size, and gives errors a line and column. read_manifest_version peeks at the top-level version
 * only, and parse_manifest_v2 is checked against the same nesting bound. Round trips check that
 * what is written reads back equal.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "manifest/v2.h"

namespace manifest {
namespace {

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Shard keys and covers use the namespace:0x-plus-eight-hex-digits form, which parsing keeps as
// is, so a round trip compares equal.
Manifest small_manifest() {
  Manifest m;
  m.generated_at = "2024-05-01T12:00:00Z";
  m.source = {2072, 982, 1};
  m.boot_pack = {"boot.qra", 4096, kEmptyDigest, {"eor/portal:0x0E000002", "eor/cell:0xA9B4FFFF"}};
  // Inserted out of order: the text lists the keys ascending.
  m.shards["eor/portal:0x0E000002"] = {kAbcDigest, 3, std::string("shards/") + kAbcDigest + ".bin"};
  m.shards["eor/cell:0xA9B4FFFF"] = {kEmptyDigest, 0, std::string("shards/") + kEmptyDigest + ".bin"};
  return m;
}

// Two-space indentation, shards sorted by key, shard members in sha256, size, url order, and no
// newline after the closing brace.
constexpr const char* kSmallManifestText = R"({
  "version": 1,
  "generated_at": "2024-05-01T12:00:00Z",
  "source": {
    "portal_dat_iteration": 2072,
    "cell_dat_iteration": 982,
    "local_dat_iteration": 1
  },
  "boot_pack": {
    "url": "boot.qra",
    "size": 4096,
    "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "covers": [
      "eor/portal:0x0E000002",
      "eor/cell:0xA9B4FFFF"
    ]
  },
  "shards": {
    "eor/cell:0xA9B4FFFF": {
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "size": 0,
      "url": "shards/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bin"
    },
    "eor/portal:0x0E000002": {
      "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "size": 3,
      "url": "shards/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin"
    }
  }
})";

TEST(SerializeManifest, ExactPrettyText) {
  const auto text = serialize_manifest(small_manifest());
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text, kSmallManifestText);
}

TEST(SerializeManifest, EmptyContainersStayOnTheirKeyLine) {
  // A default Manifest still writes version 1, so that is its default version.
  const auto text = serialize_manifest(Manifest{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "version": 1,
  "generated_at": "",
  "source": {
    "portal_dat_iteration": 0,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  },
  "boot_pack": {
    "url": "",
    "size": 0,
    "sha256": "",
    "covers": []
  },
  "shards": {}
})");
  // The text ends at the closing brace.
  EXPECT_NE(text->back(), '\n');
}

TEST(SerializeManifest, IntegersAtTheirLimitsArePlainDecimal) {
  Manifest m;
  // Each integer field at its 32-bit or 64-bit maximum.
  m.version = 0xFFFFFFFF;
  m.source.local_dat_iteration = 0xFFFFFFFF;
  m.boot_pack.size = UINT64_MAX;
  m.shards["k"] = {"", UINT64_MAX, ""};
  const auto text = serialize_manifest(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"version\": 4294967295,"), std::string::npos);
  // The last member of an object is followed by a newline instead of a comma.
  EXPECT_NE(text->find("\"local_dat_iteration\": 4294967295\n"), std::string::npos);
  EXPECT_NE(text->find("\"size\": 18446744073709551615,"), std::string::npos);
  const auto back = parse_manifest(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

TEST(SerializeManifest, EscapesOnlyWhatJsonRequires) {
  Manifest m;
  m.generated_at = "caf\xC3\xA9 \"q\" back\\slash tab\t nl\n ctl\x01 /";
  const auto text = serialize_manifest(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("generated_at": "café \"q\" back\\slash tab\t nl\n ctl\u0001 /",)"),
            std::string::npos)
      << *text;
  const auto back = parse_manifest(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->generated_at, m.generated_at);
}

// Shard members are written in bulk; each of their strings must come out as
// the JSON writer writes it, whichever member holds it.
TEST(SerializeManifest, ShardMemberStringsEscapeLikeEveryOtherString) {
  struct Case {
    std::string raw;
    std::string written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"uote", R"("q\"uote")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"ctl\x01\x1F", R"("ctl\u0001\u001f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"del\x7F", "\"del\x7F\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.shards[c.raw] = {c.raw, 7, c.raw};
    const auto text = serialize_manifest(m);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    const std::string expected = "  \"shards\": {\n    " + c.written + ": {\n      \"sha256\": " + c.written +
                                 ",\n      \"size\": 7,\n      \"url\": " + c.written + "\n    }\n  }\n}";
    EXPECT_TRUE(text->ends_with(expected)) << *text;
    const auto back = parse_manifest(*text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, m);
  }
}

TEST(SerializeManifest, InvalidUtf8InAShardKeyOrUrlIsAJsonError) {
  // Case 0 puts a cut-off UTF-8 sequence in a key, case 1 an invalid byte in a url. Either one
  // fails the whole write with a Json-kind error.
  for (int where = 0; where < 2; ++where) {
    Manifest m;
    m.shards["eor/portal:0x00000001"] = {"abc", 1, "shards/abc.bin"};
    if (where == 0) {
      m.shards["eor/portal:\xC3"] = {"abc", 1, "u"};
    } else {
      m.shards["eor/portal:0x00000002"] = {"abc", 1, "shards/\xFF.bin"};
    }
    const auto text = serialize_manifest(m);
    ASSERT_FALSE(text.has_value()) << where;
    EXPECT_EQ(text.error().kind(), ManifestError::Kind::Json);
    EXPECT_NE(text.error().to_string().find("UTF-8"), std::string::npos) << text.error().to_string();
  }
}

TEST(SerializeManifest, InvalidUtf8IsAJsonErrorNotAnException) {
  Manifest m;
  m.shards["eor/portal:0x00000001"] = {"\xFF\xFE", 1, "u"};
  const auto text = serialize_manifest(m);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), ManifestError::Kind::Json);
  // Writer errors carry no text position, unlike parse errors.
  EXPECT_FALSE(text.error().has_position());
  EXPECT_NE(text.error().to_string().find("UTF-8"), std::string::npos) << text.error().to_string();
}

TEST(ParseManifest, ReadsBackWhatWasWritten) {
  const auto back = parse_manifest(kSmallManifestText);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, small_manifest());
  // A default manifest comes back unchanged from its own serialisation.
  const auto empty = parse_manifest(*serialize_manifest(Manifest{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Manifest{});
}

TEST(ParseManifest, IgnoresUnknownMembersAtEveryLevel) {
  // Unknown members of every JSON type are skipped at the root, in source, in boot_pack and in a
  // shard entry.
  const auto back = parse_manifest(R"({"x":{"y":[1,{"z":null}]},"version":1,"generated_at":"t",
    "source":{"portal_dat_iteration":1,"cell_dat_iteration":2,"local_dat_iteration":3,"extra":true},
    "boot_pack":{"url":"boot.qra","size":9,"sha256":"s","covers":["a:0x1"],"extra":"e"},
    "shards":{"a:0x1":{"sha256":"h","size":4,"url":"u","mime":"x"}},"trailing":-1.5})");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  Manifest expected;
  expected.generated_at = "t";
  expected.source = {1, 2, 3};
  // a:0x1 comes back as a:0x00000001, both in covers and as a shard key.
  expected.boot_pack = {"boot.qra", 9, "s", {"a:0x00000001"}};
  expected.shards["a:0x00000001"] = {"h", 4, "u"};
  EXPECT_EQ(*back, expected);
}

// Keys read from a manifest are looked up by their canonical form, whatever
// spelling the file uses; two spellings of one record are one key given twice.
TEST(ParseManifest, ShardKeysComeBackCanonical) {
  // Builds a minimal valid manifest, with the given covers elements and shards members spliced in
  // as raw JSON.
  const auto with = [](std::string covers, std::string shards) {
    return R"({"version":1,"generated_at":"t",)"
           R"("source":{"portal_dat_iteration":1,"cell_dat_iteration":2,"local_dat_iteration":3},)"
           R"("boot_pack":{"url":"b","size":9,"sha256":"s","covers":[)" +
           covers + R"(]},"shards":{)" + shards + "}}";
  };
  const std::string entry = R"({"sha256":"h","size":4,"url":"u"})";
  const struct {
    const char* written;
    const char* kept;
  } cases[] = {
      {"eor/cell:0xa9b4ffff", "eor/cell:0xA9B4FFFF"},
      {"eor/cell:0X+00A9B4FFFF", "eor/cell:0xA9B4FFFF"},
      {"eor/portal:0xe000002", "eor/portal:0x0E000002"},
      {"eor/portal:0x0E000002", "eor/portal:0x0E000002"},
      {"not a key", "not a key"},  // kept as written, for a checker to report
  };
  // The canonical form upper-cases the hex digits and pads them to eight; a 0X prefix, a plus sign
  // and extra leading zeros are all accepted. A string that is not a key is kept unchanged.
  for (const auto& c : cases) {
    const auto back = parse_manifest(with(fmt::format("\"{}\"", c.written), fmt::format("\"{}\":{}", c.written, entry)));
    ASSERT_TRUE(back.has_value()) << c.written << ": " << back.error().to_string();
    EXPECT_EQ(back->boot_pack.covers, std::vector<std::string>{c.kept}) << c.written;
    ASSERT_EQ(back->shards.size(), 1u) << c.written;
    EXPECT_EQ(back->shards.begin()->first, c.kept) << c.written;
  }

  // Two spellings of one id collide once made canonical. The message gives the repeated key as
  // written and then its canonical form.
  const auto twice = parse_manifest(with("", "\"eor/cell:0xA9B4FFFF\":" + entry + ",\"eor/cell:0xa9b4ffff\":" + entry));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(),
            "duplicate shard key `eor/cell:0xa9b4ffff` (`eor/cell:0xA9B4FFFF`) at line 1 column 260");
}

TEST(ParseManifest, IgnoredMembersAreParsedButNotKept) {
  // A large ignored member (200,000 numbers, nested containers) and a
  // repeated unknown key change nothing; a syntax error inside an ignored
  // member is still an error at its position.
  std::string big = "[";
  // The first element nests an array and an object; the other 199,999 elements are sevens.
  for (int i = 0; i < 200000; ++i) big += i == 0 ? "[0,{\"k\":1}]" : ",7";
  big += "]";
  // pad appears twice at the root. A repeated unknown member is not an error, unlike a repeated
  // known field.
  const std::string text = R"({"pad":)" + big + R"(,"pad":1,"version":1,"generated_at":"t",
    "source":{"portal_dat_iteration":1,"cell_dat_iteration":2,"local_dat_iteration":3,"pad":)" + big + R"(},
    "boot_pack":{"url":"b","size":9,"sha256":"s","covers":["a:0x1"]},
    "shards":{"a:0x1":{"sha256":"h","size":4,"url":"u","pad":)" + big + "}}}";
  const auto back = parse_manifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->shards.at("a:0x00000001").size, 4u);
  EXPECT_EQ(back->source.local_dat_iteration, 3u);

  // The bad literal is inside an ignored member and is still reported, at column 21, the } read
  // right after tru.
  const auto broken = parse_manifest(R"({"pad":[1,2,{"x":tru}],"version":1})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(),
            "syntax error while parsing value - invalid literal; last read: '\"x\":tru}' at line 1 column 21");
}

// Long strings the reader does not keep are skipped without the JSON lexer
// copying them, in every place a value or key is ignored; what is kept, the
// syntax errors after them and their positions are as with short ones.
TEST(ParseManifest, LongIgnoredStringsAreSkippedAsWritten) {
  // 3000 x characters followed by every JSON escape kind, including a surrogate pair, and raw
  // UTF-8, so skipping has to handle each of them.
  const std::string body = std::string(3000, 'x') + "\\n\\\"\\\\\\/\\u00e9\\ud83d\\ude00 caf\xC3\xA9 \xF0\x9F\x98\x80";
  // pad goes in four places before version (a root value, an array element, a nested key and its
  // value) and in two notes after it.
  const auto doc = [](const std::string& pad, const std::string& version) {
    return R"({"pad":")" + pad + R"(","list":[")" + pad + R"(",{")" + pad + R"(":")" + pad + R"("}],"version":)" +
           version + R"(,"generated_at":"t",
    "source":{"portal_dat_iteration":1,"cell_dat_iteration":2,"local_dat_iteration":3,"note":")" + pad + R"("},
    "boot_pack":{"url":"b","size":9,"sha256":"s","covers":["a:0x1"]},
    "shards":{"a:0x1":{"sha256":"h","size":4,"url":"u","note":")" + pad + R"("}}})";
  };
  const auto back = parse_manifest(doc(body, "1"));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->shards.at("a:0x00000001").url, "u");
  EXPECT_EQ(back->source.local_dat_iteration, 3u);
  EXPECT_EQ(back->generated_at, "t");

  // An error after long ignored strings (the lexer's, or the reader's at a
  // node) reads as after short ones, at the same place in the text.
  for (const char* version : {"tru", "\"1\""}) {
    const auto short_error = parse_manifest(doc("x", version));
    const auto long_error = parse_manifest(doc(body, version));
    ASSERT_FALSE(short_error.has_value()) << version;
    ASSERT_FALSE(long_error.has_value()) << version;
    EXPECT_EQ(long_error.error().text(), short_error.error().text()) << version;
    EXPECT_EQ(long_error.error().line(), short_error.error().line()) << version;
    // Each of the four pads before version is body.size() - 1 bytes longer than "x", so the error
    // moves by 4 * (body.size() - 1) columns. Columns count bytes, and skipping adds no other
    // shift.
    EXPECT_EQ(long_error.error().column(), short_error.error().column() + 4 * (body.size() - 1)) << version;
  }

  // A long ignored string the lexer would reject is still rejected, at the
  // offending byte.
  const std::string run(2000, 'y');
  const struct {
    const char* name;
    std::string bad;
    const char* message;
  } cases[] = {
      {"control character", "\x01", "invalid string: control character U+0001 (SOH) must be escaped"},
      {"unknown escape", "\\q", "invalid string: forbidden character after backslash"},
      {"short \\u escape", "\\u12G4", "invalid string: '\\u' must be followed by 4 hex digits"},
      {"lone low surrogate", "\\udc00", "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"not UTF-8", "\xC3(", "invalid string: ill-formed UTF-8 byte"},
      {"end of text", "", "invalid string: missing closing quote"},
  };
  for (const auto& c : cases) {
    // The bad part comes after 2000 y characters inside an ignored string value, followed by 2000
    // z characters and a close. The empty case instead ends the text inside the string.
    const std::string prefix = R"({"version":1,"pad":")" + run;
    const std::string text = prefix + c.bad + (c.bad.empty() ? "" : std::string(2000, 'z') + R"("})");
    const auto parsed = parse_manifest(text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_NE(parsed.error().text().find(c.message), std::string::npos) << c.name << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed.error().line(), 1u) << c.name;
    // The column falls from the first offending byte to one past the last; for the missing quote
    // it is at or just past the text's end.
    EXPECT_GE(parsed.error().column(), prefix.size() + (c.bad.empty() ? 0 : 1)) << c.name;
    EXPECT_LE(parsed.error().column(), prefix.size() + c.bad.size() + 1) << c.name;
  }
}

TEST(ReadManifestVersion, ReadsOnlyTheTopLevelVersion) {
  const std::string pad(5000, 'p');
  const struct {
    std::string json;
    bool is_object;
    std::optional<uint64_t> version;
  } cases[] = {
      {R"({"pad":")" + pad + R"(","version":2})", true, 2},
      {R"({"version":1,"x":{"version":7},"version":18446744073709551615})", true, UINT64_MAX},
      {R"({"version":-1})", true, std::nullopt},
      {R"({"version":1.0})", true, std::nullopt},
      {R"({"version":"1"})", true, std::nullopt},
      {R"({"nested":{"version":1}})", true, std::nullopt},
      {R"([{"version":1}])", false, std::nullopt},
      {R"("version")", false, std::nullopt},
  };
  // The last top-level version wins and nested ones are ignored, and the full u64 range is
  // accepted. Negative, fractional or string values give no version, and a non-object root gives
  // is_object false; none of these is an error.
  for (const auto& c : cases) {
    const auto peeked = read_manifest_version(c.json);
    ASSERT_TRUE(peeked.has_value()) << c.json.substr(0, 60) << ": " << peeked.error().to_string();
    EXPECT_EQ(peeked->is_object, c.is_object) << c.json.substr(0, 60);
    EXPECT_EQ(peeked->version, c.version) << c.json.substr(0, 60);
  }
  // Not JSON: the closing brace after a comma, the text's last byte.
  const std::string broken_text = R"({"pad":")" + pad + R"(","version":1,})";
  const auto broken = read_manifest_version(broken_text);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ManifestError::Kind::Json);
  // The column equals the text's length, which is the closing brace after the trailing comma.
  EXPECT_EQ(broken.error().column(), broken_text.size());
}

// Hostile nesting stops the reader at the bracket past the bound, built or
// ignored, in either layout's reader; the bound itself still reads.
TEST(ParseManifest, NestingAndSizeAreBounded) {
  // Uses levels nested empty arrays as the pad value of an otherwise valid manifest.
  const auto with_pad = [](int levels) {
    return R"({"pad":)" + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') +
           R"(,"version":1,"generated_at":"t",)"
           R"("source":{"portal_dat_iteration":1,"cell_dat_iteration":2,"local_dat_iteration":3},)"
           R"("boot_pack":{"url":"b","size":1,"sha256":"s","covers":[]},"shards":{}})";
  };
  // The root object is the first level.
  EXPECT_TRUE(parse_manifest(with_pad(63)).has_value());
  // Counting the root, 64 pads make 65 levels. {"pad": is 7 bytes, so the 64th bracket is at
  // column 7 + 64 = 71.
  const auto deep = parse_manifest(with_pad(64));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "nesting deeper than 64 levels at line 1 column 71");

  // A megabyte of brackets is refused at the 65th whatever follows.
  const std::string brackets(1 << 20, '[');
  // Both readers stop at the 65th bracket, column 65, and report it the same way.
  for (const auto& error : {parse_manifest(brackets).error(), parse_manifest_v2(brackets).error()}) {
    EXPECT_EQ(error.kind(), ManifestError::Kind::Json);
    EXPECT_EQ(error.to_string(), "nesting deeper than 64 levels at line 1 column 65");
  }

  // One byte over kMaxManifestBytes is refused for its size, with both byte counts in the message.
  const auto large = parse_manifest(std::string(kMaxManifestBytes + 1, ' '));
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().to_string(), "manifest is 268435457 bytes, over the 268435456-byte limit");
}

// Positions name the last byte read: a closing brace for a missing member, the
// repeated key's closing quote for a duplicate, a scalar's last byte or a
// container's opening bracket for a type error.
TEST(ParseManifest, RejectsWithPositionedMessages) {
  const std::string head = R"({"version":1,"generated_at":"t",)"
                           R"("source":{"portal_dat_iteration":1,"cell_dat_iteration":2,"local_dat_iteration":3},)";
  const std::string boot = R"("boot_pack":{"url":"b","size":1,"sha256":"s","covers":[]},)";
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {head + boot + "\"x\":0}", "missing field `shards` at line 1 column 179"},
      {head + R"("boot_pack":{"url":"b","size":1,"sha256":"s"},"shards":{}})",
       "missing field `covers` at line 1 column 160"},
      {head + boot + R"("shards":{"k":{"sha256":"h","size":1,"url":"u"},"k":{}}})",
       "duplicate shard key `k` at line 1 column 224"},
      {head + boot + R"("shards":{"k":{"sha256":"h","size":1}}})",
       "missing field `url` at line 1 column 210"},
      {head + boot + R"("shards":[]})", "invalid type: sequence, expected a map at line 1 column 183"},
      {head + boot + R"("shards":{"k":7}})", "invalid type: integer `7`, expected struct ShardEntry at line 1 column 188"},
      {head + R"("boot_pack":"b","shards":{}})", "invalid type: string \"b\", expected struct BootPack at line 1 column 130"},
      {head + R"("boot_pack":{"url":"b","size":1,"sha256":"s","covers":[1]},"shards":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 171"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":true})", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
  };
  // Columns start at 1: for {} the missing version is reported at column 2, the closing brace, and
  // an array root at column 1, its opening bracket.
  for (const auto& c : cases) {
    const auto parsed = parse_manifest(c.json);
    ASSERT_FALSE(parsed.has_value()) << c.json;
    EXPECT_EQ(parsed.error().kind(), ManifestError::Kind::Json);
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace manifest
