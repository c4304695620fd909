// The XML reader S3 responses go through, over arbitrary text. A document is
// read or refused with a positioned reason; a tree handed back respects the
// nesting limit and has a name on every element.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "xml.h"

namespace {

void check(const objstore::detail::XmlNode& node, size_t depth) {
  FUZZ_CHECK(depth <= objstore::detail::kMaxXmlDepth);
  FUZZ_CHECK(!node.name.empty());
  for (const auto& child : node.children) check(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = objstore::detail::parse_xml(text);
  if (!root) {
    FUZZ_CHECK(root.error().starts_with("line "));
    return 0;
  }
  check(*root, 1);
  return 0;
}
