#pragma once
// The small XML reader for S3 responses (error bodies, listings). Only what
// those documents use: elements, text and CDATA, the five predefined
// entities and numeric character references; comments, processing
// instructions and the XML declaration are skipped. A document type
// declaration (and with it any entity definition) is refused. Namespace
// prefixes are dropped from element names; attributes are read over and
// ignored.
//
// Bounded: the input is at most the caller's body cap, nesting is at most
// kMaxDepth elements deep, and the tree holds at most one node per '<'.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace objstore::detail {

struct XmlNode {
  std::string name;  // local name, prefix dropped
  std::string text;  // the element's own character data, concatenated
  std::vector<XmlNode> children;

  // The first child of that name, or nullptr.
  const XmlNode* child(std::string_view child_name) const;
  // The text of the first child of that name, or empty when there is none.
  std::string_view child_text(std::string_view child_name) const;
};

inline constexpr size_t kMaxXmlDepth = 32;

// Parses one document and returns its root element, or a one-line reason
// ("line 3: unexpected end of input in element Key").
std::expected<XmlNode, std::string> parse_xml(std::string_view text);

}  // namespace objstore::detail
