// The XML reader S3 responses go through: the documents a gateway sends, and
// hostile or broken ones refused with a reason instead of a crash or a loop.
#include <gtest/gtest.h>

#include <ostream>

#include "xml.h"

namespace objstore::detail {
namespace {

// One document combines a prolog, a comment, a default namespace, all five named entities, decimal
// and hex character references, CDATA and a prefixed element. The prolog and comment must vanish
// and the rest must be decoded.
TEST(Xml, ReadsAListingWithEntitiesNamespacesAndNoise) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- served by a gateway -->\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>1ab/c=d&amp;e</NextContinuationToken>"
      "<Contents><Key>a &lt;b&gt; &quot;c&quot; &apos;d&apos; &#233;&#x1F600;</Key><Size>12</Size>"
      "<ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Owner/></Contents>"
      "<s3:Contents><Key><![CDATA[x<y]]></Key><Size>0</Size></s3:Contents>"
      "</ListBucketResult>\n";
  auto root = parse_xml(doc);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->name, "ListBucketResult");
  EXPECT_EQ(root->child_text("IsTruncated"), "true");
  EXPECT_EQ(root->child_text("NextContinuationToken"), "1ab/c=d&e");
  // The five children are Name, IsTruncated, NextContinuationToken and two Contents. The prefix of
  // s3:Contents is dropped, so index 4 reads back as plain Contents.
  ASSERT_EQ(root->children.size(), 5u);
  // Character references are written out as UTF-8: &#233; gives the two bytes C3 A9, and &#x1F600;
  // gives the four bytes F0 9F 98 80.
  EXPECT_EQ(root->children[3].child_text("Key"), "a <b> \"c\" 'd' \xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(root->children[3].child_text("ETag"), "\"9b2cf535f27731c974343645a3985328\"");
  EXPECT_EQ(root->children[4].name, "Contents");
  EXPECT_EQ(root->children[4].child_text("Key"), "x<y");
  // An absent child gives nullptr from child() but an empty string from child_text(). So
  // child_text alone cannot tell an absent element from an empty one.
  EXPECT_EQ(root->child("Missing"), nullptr);
  EXPECT_EQ(root->child_text("Missing"), "");
}

// One refused document. `name` labels the test case and `error` is the exact message expected.
struct BadRow {
  const char* name;
  std::string doc;
  std::string error;
};

// gtest uses this to print the parameter. Printing only the name keeps long documents, such as
// TooDeep, out of test names and failure output.
void PrintTo(const BadRow& row, std::ostream* os) { *os << row.name; }

class XmlBad : public testing::TestWithParam<BadRow> {};

TEST_P(XmlBad, IsRefusedWithItsReason) {
  auto root = parse_xml(GetParam().doc);
  ASSERT_FALSE(root);
  // The whole message is compared, including its "line N:" prefix, so any change in wording or
  // line counting must be matched in the rows.
  EXPECT_EQ(root.error(), GetParam().error);
}

// For example, nested(2) gives "<a><a></a></a>". The outer element counts as depth 1.
std::string nested(size_t depth) {
  std::string doc;
  for (size_t i = 0; i < depth; ++i) doc += "<a>";
  for (size_t i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, XmlBad,
    testing::Values(BadRow{"Empty", "", "line 1: no root element"},
                    BadRow{"TextOnly", "plain text", "line 1: no root element"},
                    BadRow{"Truncated", "<Error><Code>NoSuch", "line 1: unexpected end of input in element Code"},
                    BadRow{"Mismatched", "<a>\n<b></a></b>", "line 2: element b closed by </a>"},
                    BadRow{"TwoRoots", "<a/><b/>", "line 1: content after the root element"},
                    BadRow{"Doctype", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
                           "line 1: document type declarations are not accepted"},
                    BadRow{"UnknownEntity", "<a>&x;</a>", "line 1: unknown entity &x;"},
                    BadRow{"UnterminatedEntity", "<a>&amp</a>", "line 1: unterminated entity reference"},
                    BadRow{"NulReference", "<a>&#0;</a>", "line 1: character reference out of range"},
                    BadRow{"HugeReference", "<a>&#x110000;</a>", "line 1: character reference out of range"},
                    BadRow{"SurrogateReference", "<a>&#xD800;</a>", "line 1: character reference out of range"},
                    BadRow{"EmptyLocalName", "<s3:/>", "line 1: a name with an empty local part"},
                    BadRow{"UnquotedAttribute", "<a b=c/>", "line 1: expected a quoted attribute value"},
                    BadRow{"UnterminatedComment", "<a><!-- x</a>", "line 1: unterminated comment"},
                    BadRow{"TooDeep", nested(kMaxXmlDepth + 1), "line 1: elements nested deeper than 32"}));

// Paired with the TooDeep row, this fixes the boundary: exactly kMaxXmlDepth levels are read, and
// one more is refused.
TEST(Xml, NestingUpToTheLimitIsRead) {
  auto root = parse_xml(nested(kMaxXmlDepth));
  ASSERT_TRUE(root) << root.error();
  size_t depth = 1;
  // Follows first children down from the root, which counts as level 1, until reaching the
  // innermost empty element.
  for (const XmlNode* node = &*root; !node->children.empty(); node = &node->children[0]) ++depth;
  EXPECT_EQ(depth, kMaxXmlDepth);
}

}  // namespace
}  // namespace objstore::detail
