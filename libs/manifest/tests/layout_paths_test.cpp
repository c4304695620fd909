/*
 * Checks the relative paths of the published layout. Flat shards are named by their full
 * 64-character digest. Catalog shards are fanned out under a directory named by the first two hex
 * characters of their 16-byte prefix. Per-namespace link files point back at those shards, and
 * catalog files sit under manifest/. Also covers URL template expansion, which paths count as safe
 * relative paths, and which sets of namespace labels are refused because their slugs clash.
 */
#include "manifest/layout_paths.h"

#include <array>

#include <gtest/gtest.h>

namespace manifest::paths {
namespace {

// 32 lowercase hex characters, the text form of a 16-byte prefix; its first two characters pick
// the fan-out directory ab.
constexpr std::string_view kPrefix = "ab0123456789abcdef0123456789abcd";

TEST(LayoutPaths, NamesOfBothLayouts) {
  EXPECT_EQ(flat_shard_path(std::string(64, 'e')), "shards/" + std::string(64, 'e') + ".bin");
  EXPECT_EQ(catalog_shard_path(kPrefix), "shards/ab/ab0123456789abcdef0123456789abcd.bin");
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0xAB;
  // The byte form is lowercase hex with two digits per byte, so zero bytes come out as 00.
  EXPECT_EQ(catalog_shard_path(std::span<const uint8_t, 16>(bytes)),
            "shards/ab/ab000000000000000000000000000000.bin");
  // From a link's directory under shards/, one level up reaches the fan-out directories.
  EXPECT_EQ(link_target(kPrefix), "../ab/ab0123456789abcdef0123456789abcd.bin");
  // Link files sit in the namespace slug's directory and are named 0x plus the file id as eight
  // uppercase hex digits.
  EXPECT_EQ(link_path("eor-portal", 0x0E000002), "shards/eor-portal/0x0E000002.bin");
  EXPECT_EQ(catalog_path("eor-cell"), "manifest/eor-cell.bin");
  // The published templates expand to the same paths the writer uses.
  EXPECT_EQ(expand_shard_template(kShardUrlTemplate, kPrefix), catalog_shard_path(kPrefix));
  EXPECT_EQ(expand_catalog_template(kCatalogUrlTemplate, "eor-cell"), catalog_path("eor-cell"));
}

TEST(LayoutPaths, SafeRelativePaths) {
  struct Case {
    std::string_view path;
    bool safe;
  };
  // Refused: empty paths, absolute paths, any .. or . component, and the empty component left by a
  // doubled or trailing slash.
  for (const Case& c : {Case{"shards/ab/x.bin", true}, Case{"boot.qra", true}, Case{"", false},
                        Case{"/etc/passwd", false}, Case{"shards/../../x", false}, Case{"a//b", false},
                        Case{"./a", false}, Case{"a/", false}, Case{"..", false}}) {
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
  }
}

TEST(LayoutPaths, SlugConflicts) {
  EXPECT_EQ(slug_conflict({"eor/portal", "eor/cell", "eor/local"}), std::nullopt);
  // A / in a label becomes - in its slug, so these two collide. The message names "a-b" first
  // although it was given second.
  EXPECT_EQ(slug_conflict({"a/b", "a-b"}), R"(namespace labels "a-b" and "a/b" share the slug "a-b")");
  EXPECT_EQ(slug_conflict({".."}), R"(namespace label ".." has the slug "..", which is not a usable directory name)");
  // A two-character slug made of hex digits would share a directory with shard prefixes such as
  // ab; the mixed-case "Fe" is caught too.
  EXPECT_EQ(slug_conflict({"x", "Fe"}), R"(namespace label "Fe" has the slug "Fe", which names a shard prefix directory)");
}

}  // namespace
}  // namespace manifest::paths
