/*
 * Parses a small subset of XML into an XmlNode tree for reading S3 responses. Parser walks the
 * text once by position and keeps each element's local name, its character data joined together,
 * and its child elements. Attributes are checked for shape and then dropped, comments and
 * processing instructions are skipped, and document type declarations are refused. Nesting is
 * bounded by kMaxXmlDepth, and every error is a "line N: reason" string. Callers read the tree
 * through child and child_text, which find the first child with a given local name.
 */
#include "xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace objstore::detail {

// Linear search that returns the first child with that name; later children of the same name are
// reachable only through children.
const XmlNode* XmlNode::child(std::string_view child_name) const {
  for (const XmlNode& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

// A missing child and an empty one both give an empty view, so callers cannot tell them apart.
std::string_view XmlNode::child_text(std::string_view child_name) const {
  const XmlNode* c = child(child_name);
  return c ? std::string_view(c->text) : std::string_view();
}

namespace {

// Bytes at or above 0x80 count as name characters, so UTF-8 names are accepted without being
// decoded.
bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Encodes one code point as 1 to 4 UTF-8 bytes; for example, 0xE9 is below 0x800 and becomes 0xC3
// 0xA9. reference only passes code points that are nonzero, at most 0x10FFFF and not surrogates.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Accepts an optional prolog, exactly one root element, and then only whitespace, comments or
  // processing instructions until the end.
  std::expected<XmlNode, std::string> document() {
    if (auto prolog = skip_misc(); !prolog) return std::unexpected(prolog.error());
    if (at_end() || peek() != '<') return fail("no root element");
    XmlNode root;
    if (auto parsed = element(root, 1); !parsed) return std::unexpected(parsed.error());
    if (auto trailer = skip_misc(); !trailer) return std::unexpected(trailer.error());
    if (!at_end()) return fail("content after the root element");
    return root;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // peek does not check bounds, so each caller tests at_end first.
  char peek() const { return text_[pos_]; }
  bool looking_at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  std::unexpected<std::string> fail(std::string_view why) const {
    const size_t line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(
                                                                                  std::min(pos_, text_.size())),
                                                           '\n'));
    return std::unexpected(fmt::format("line {}: {}", line, why));
  }

  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  // Skips past `terminator`; false when the input ends first.
  bool skip_past(std::string_view terminator) {
    // When the terminator is missing, pos_ stays where it was and the caller reports an error.
    const size_t at = text_.find(terminator, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + terminator.size();
    return true;
  }

  // Whitespace, comments and processing instructions (the XML declaration
  // among them) outside the root element.
  std::expected<void, std::string> skip_misc() {
    for (;;) {
      skip_space();
      if (looking_at("<?")) {
        if (!skip_past("?>")) return fail("unterminated processing instruction");
      } else if (looking_at("<!--")) {
        if (!skip_past("-->")) return fail("unterminated comment");
      } else if (looking_at("<!")) {
        // Any other "<!" at this level, such as a DOCTYPE, is refused rather than skipped.
        return fail("document type declarations are not accepted");
      } else {
        return {};
      }
    }
  }

  std::expected<std::string, std::string> name() {
    const size_t start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    if (pos_ == start) return fail("expected a name");
    // Keeps only the local part after the last colon, so "s3:Key" gives "Key" while "s3:" fails.
    std::string_view full = text_.substr(start, pos_ - start);
    if (const size_t colon = full.rfind(':'); colon != std::string_view::npos) full.remove_prefix(colon + 1);
    if (full.empty()) return fail("a name with an empty local part");
    return std::string(full);
  }

  // An entity or character reference, starting at '&'.
  std::expected<void, std::string> reference(std::string& out) {
    // The ';' must lie within 12 characters of the '&'; a reference that is longer or has no ';'
    // is an error.
    const size_t end = text_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) return fail("unterminated entity reference");
    const std::string_view ref = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (ref == "amp") out.push_back('&');
    else if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (ref.starts_with('#')) {
      const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return fail("empty character reference");
      uint32_t cp = 0;
      for (const char c : digits) {
        uint32_t d = 0;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return fail("bad character reference");
        // The range test after each digit keeps cp at most 0x10FFFF before the next multiply, so
        // it never overflows uint32_t.
        cp = cp * (hex ? 16u : 10u) + d;
        if (cp > 0x10FFFF) return fail("character reference out of range");
      }
      // NUL and UTF-16 surrogate values are refused, so append_utf8 only sees encodable code
      // points; "&#233;" appends 0xC3 0xA9.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("character reference out of range");
      append_utf8(out, cp);
    } else {
      return fail(fmt::format("unknown entity &{};", ref));
    }
    return {};
  }

  // Attribute names are parsed and values skipped up to the matching quote; neither is kept, and
  // references inside values are not expanded. Stops at '>' or '/' without consuming it.
  std::expected<void, std::string> attributes() {
    for (;;) {
      skip_space();
      if (at_end()) return fail("unexpected end of input in a start tag");
      if (peek() == '>' || peek() == '/') return {};
      if (auto n = name(); !n) return std::unexpected(n.error());
      skip_space();
      if (at_end() || peek() != '=') return fail("expected '=' after an attribute name");
      ++pos_;
      skip_space();
      if (at_end() || (peek() != '"' && peek() != '\'')) return fail("expected a quoted attribute value");
      const char quote = peek();
      const size_t close = text_.find(quote, pos_ + 1);
      if (close == std::string_view::npos) return fail("unterminated attribute value");
      pos_ = close + 1;
    }
  }

  // An element starting at '<'; `depth` counts it.
  std::expected<void, std::string> element(XmlNode& node, size_t depth) {
    // depth is 1 for the root and grows by one per level, which bounds the recursion.
    if (depth > kMaxXmlDepth) return fail(fmt::format("elements nested deeper than {}", kMaxXmlDepth));
    ++pos_;  // '<'
    auto n = name();
    if (!n) return std::unexpected(n.error());
    node.name = std::move(*n);
    if (auto attrs = attributes(); !attrs) return std::unexpected(attrs.error());
    // attributes() only returns successfully at '/' or '>', so pos_ is inside the text here.
    if (peek() == '/') {
      ++pos_;
      if (at_end() || peek() != '>') return fail("expected '>' after '/'");
      ++pos_;
      return {};
    }
    ++pos_;  // '>'
    for (;;) {
      if (at_end()) return fail(fmt::format("unexpected end of input in element {}", node.name));
      const char c = peek();
      if (c == '&') {
        if (auto r = reference(node.text); !r) return std::unexpected(r.error());
      } else if (c != '<') {
        // Character data from anywhere in the element, including whitespace between child
        // elements, is appended to node.text in order.
        node.text.push_back(c);
        ++pos_;
      } else if (looking_at("</")) {
        pos_ += 2;
        auto closing = name();
        if (!closing) return std::unexpected(closing.error());
        // The local name in the end tag must equal the one in the start tag.
        if (*closing != node.name) {
          return fail(fmt::format("element {} closed by </{}>", node.name, *closing));
        }
        skip_space();
        if (at_end() || peek() != '>') return fail("expected '>' in an end tag");
        ++pos_;
        return {};
      } else if (looking_at("<!--")) {
        if (!skip_past("-->")) return fail("unterminated comment");
      } else if (looking_at("<?")) {
        if (!skip_past("?>")) return fail("unterminated processing instruction");
      } else if (looking_at("<![CDATA[")) {
        // start is just past the 9 characters of "<![CDATA["; after skip_past, pos_ - 3 is where
        // "]]>" begins, so the section's contents are appended raw, with no reference expansion.
        const size_t start = pos_ + 9;
        if (!skip_past("]]>")) return fail("unterminated CDATA section");
        node.text.append(text_.substr(start, pos_ - 3 - start));
      } else if (looking_at("<!")) {
        return fail("unexpected markup declaration");
      } else {
        // Any other '<' opens a child element, which is parsed recursively one level deeper.
        node.children.emplace_back();
        if (auto child = element(node.children.back(), depth + 1); !child) return std::unexpected(child.error());
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// Parses a whole document and returns the root element or a "line N: reason" message.
std::expected<XmlNode, std::string> parse_xml(std::string_view text) { return Parser(text).document(); }

}  // namespace objstore::detail
