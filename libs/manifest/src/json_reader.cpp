#include "json_reader.h"

#include <iterator>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/io.h"
#include "common/json_bounds.h"
#include "common/try.h"
#include "common/utf8.h"

namespace manifest::json_reader {

namespace {

// What the input and the tree builder share while a document is parsed.
struct InputState {
  // One past the last byte handed to the lexer. The SAX callbacks carry no
  // positions, so the tree builder reads this instead: when a callback runs,
  // the lexer has consumed exactly the token it reports, plus one byte of
  // look-ahead after a number.
  const char* cursor = nullptr;
  // Set by the tree builder: a string that starts now is not built.
  bool strings_ignored = false;
  // Bytes of ignored strings the lexer never saw, once it has moved past them
  // (`pending` while it has not yet), so that its own count of the bytes it
  // read can still be turned into an offset in the text.
  size_t elided = 0;
  size_t pending = 0;
  // Lexical state of the text handed over so far: inside a string (after a
  // backslash), and whether the last byte outside strings that was not
  // white space opens a value or separates two ('{', '[', ',' or ':').
  bool in_string = false;
  bool escaped = false;
  bool value_may_start = false;
};

// The end of a string body that begins at `from` when the JSON lexer would
// accept it as it is (the closing quote), otherwise nullptr: a control
// character, an escape it rejects, bytes that are not UTF-8, or the end of
// the text. Escaped surrogates are left to the lexer as well.
const char* accepted_string_end(const char* from, const char* end) {
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(from),
                                              static_cast<size_t>(end - from));
  size_t at = 0;
  while (at < bytes.size()) {
    const uint8_t c = bytes[at];
    if (c == '"') return from + at;
    if (c < 0x20) return nullptr;
    if (c == '\\') {
      if (at + 1 >= bytes.size()) return nullptr;
      const uint8_t e = bytes[at + 1];
      if (e == 'u') {
        if (at + 6 > bytes.size()) return nullptr;
        unsigned unit = 0;
        for (size_t i = at + 2; i < at + 6; ++i) {
          const auto digit = common::hex_digit_value(static_cast<char>(bytes[i]));
          if (!digit) return nullptr;
          unit = unit * 16 + *digit;
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) return nullptr;
        at += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) return nullptr;
      at += 2;
      continue;
    }
    if (c < 0x80) {
      ++at;
      continue;
    }
    const common::Utf8Sequence sequence = common::utf8_sequence_at(bytes, at);
    if (sequence.status != common::Utf8Status::Valid) return nullptr;
    at += sequence.length;
  }
  return nullptr;
}

// Ignored strings shorter than this are handed to the lexer all the same: they
// cost little, and the lexer's syntax error messages quote the text read since
// the last string or number, which then reads as written.
constexpr size_t kElidedStringMin = 1024;

// An input iterator over the text for the JSON lexer. It publishes how far the
// lexer has read, and it keeps long ignored strings from the lexer: when a
// string the tree builder will not build begins where a value or key may
// begin, and the lexer would accept its body of at least kElidedStringMin
// bytes, the iterator moves from the opening quote straight to the closing
// one. The lexer then reads an empty string instead of copying the body twice
// (its token and its record of what it read), so an ignored member costs no
// memory however long it is. Everything else, and any string the lexer would
// reject, is handed over byte by byte, so syntax errors and their messages
// stay as they are.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* end, InputState* state) : at_(at), end_(end), state_(state) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    InputState& s = *state_;
    const char c = *at_;
    ++at_;
    if (s.in_string) {
      if (s.escaped) {
        s.escaped = false;
      } else if (c == '\\') {
        s.escaped = true;
      } else if (c == '"') {
        s.in_string = false;
        s.value_may_start = false;
        s.elided += s.pending;
        s.pending = 0;
      }
    } else if (c == '"') {
      s.in_string = true;
      if (s.strings_ignored && s.value_may_start) {
        const char* close = accepted_string_end(at_, end_);
        if (close != nullptr && static_cast<size_t>(close - at_) >= kElidedStringMin) {
          s.pending = static_cast<size_t>(close - at_);
          at_ = close;
        }
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      s.value_may_start = c == '{' || c == '[' || c == ',' || c == ':';
    }
    s.cursor = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* end_;
  InputState* state_;
};

// 1-based line of the last consumed byte and its 1-based column (in bytes);
// column 0 when nothing was consumed.
std::pair<uint64_t, uint64_t> line_column(std::string_view text, size_t end_offset) {
  if (end_offset > text.size()) end_offset = text.size();
  if (end_offset == 0) return {1, 0};
  const size_t last = end_offset - 1;
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < last; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, last - line_start + 1};
}

// nlohmann's what() reads "[json.exception.parse_error.101] parse error at
// line 1, column 2: syntax error while ..."; keep only the description, the
// position is added in our own form.
std::string reader_description(const std::string& what) {
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  constexpr std::string_view kParsePrefix = "parse error";
  if (text.substr(0, kParsePrefix.size()) == kParsePrefix) {
    const size_t colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

class TreeBuilder {
 public:
  using Json = nlohmann::json;

  TreeBuilder(Document& doc, InputState& input, const Shape& shape)
      : doc_(doc), input_(input), root_shape_(&shape) {}

  bool null() { return add_scalar(Node{}, consumed()); }
  bool boolean(bool value) {
    Node node;
    node.type = Node::Type::Boolean;
    node.boolean = value;
    return add_scalar(std::move(node), consumed());
  }
  bool number_integer(Json::number_integer_t value) {
    Node node;
    node.type = Node::Type::Integer;
    node.integer_value = value;
    return add_scalar(std::move(node), number_end());
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    Node node;
    node.type = Node::Type::Unsigned;
    node.unsigned_value = value;
    return add_scalar(std::move(node), number_end());
  }
  bool number_float(Json::number_float_t, const Json::string_t& raw) {
    Node node;
    node.type = Node::Type::Float;
    node.text = raw;
    return add_scalar(std::move(node), number_end());
  }
  bool string(Json::string_t& value) {
    Node node;
    node.type = Node::Type::String;
    node.text = std::move(value);
    return add_scalar(std::move(node), consumed());
  }
  bool binary(Json::binary_t&) { return false; }  // not produced by the JSON lexer

  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool key(Json::string_t& key) {
    if (skip_depth_ != 0 || !open_.back().keep_children) return true;
    const Shape& shape = *open_.back().shape;
    value_pending_ = true;
    pending_keep_ = false;
    for (const Shape::Member& member : shape.members) {
      if (member.name == key) {
        pending_keep_ = true;
        pending_shape_ = member.shape;
        break;
      }
    }
    if (!pending_keep_ && shape.any_member) {
      pending_keep_ = true;
      pending_shape_ = shape.any_member_shape;
    }
    publish();
    if (!pending_keep_) return true;
    pending_key_ = std::move(key);
    pending_key_end_ = consumed();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    // The lexer counts the bytes it read; the bodies of ignored strings it
    // was spared lie before them.
    error_position_ = position + input_.elided;
    error_text_ = reader_description(ex.what());
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }

 private:
  size_t consumed() const { return static_cast<size_t>(input_.cursor - doc_.text.data()); }

  // Tells the input whether a string that starts now is built: not inside a
  // container that is not built, and not as the value of a member that is not
  // kept. A key of a built object is always read, to be compared.
  void publish() {
    bool ignored = false;
    if (skip_depth_ != 0) {
      ignored = true;
    } else if (!open_.empty()) {
      const Frame& parent = open_.back();
      if (!parent.keep_children) {
        ignored = true;
      } else if (doc_.nodes[parent.node].type == Node::Type::Object) {
        ignored = value_pending_ && !pending_keep_;
      }
    }
    input_.strings_ignored = ignored;
  }

  // After a number the lexer has read one byte past it, unless the number
  // runs to the end of the text.
  size_t number_end() const {
    const size_t at = consumed();
    const std::string_view text = doc_.text;
    if (at == text.size() && at > 0 && text[at - 1] >= '0' && text[at - 1] <= '9') return at;
    return at - 1;
  }

  // Whether the value that starts now is built, and with which shape.
  bool slot(const Shape*& shape) const {
    if (skip_depth_ != 0) return false;
    if (open_.empty()) {
      shape = root_shape_;
      return true;
    }
    const Frame& parent = open_.back();
    if (!parent.keep_children) return false;
    if (doc_.nodes[parent.node].type == Node::Type::Array) {
      shape = parent.shape->element_shape;
      return true;
    }
    shape = pending_shape_;
    return pending_keep_;
  }

  size_t attach(Node node) {
    const size_t index = doc_.nodes.size();
    doc_.nodes.push_back(std::move(node));
    if (open_.empty()) {
      doc_.root = index;
    } else {
      Node& parent = doc_.nodes[open_.back().node];
      if (parent.type == Node::Type::Object) {
        parent.members.push_back({std::move(pending_key_), pending_key_end_, index});
      } else {
        parent.elements.push_back(index);
      }
    }
    return index;
  }

  bool add_scalar(Node node, size_t end) {
    const Shape* shape = nullptr;
    const bool built = slot(shape);
    if (skip_depth_ == 0) value_pending_ = false;
    publish();
    if (!built) return true;
    node.end = end;
    node.begin = end;  // only the end of a scalar is ever reported
    attach(std::move(node));
    return true;
  }

  bool open(Node::Type type) {
    if (++depth_ > common::kMaxJsonDepth) {
      failed_ = true;
      error_position_ = consumed();
      error_text_ = fmt::format("nesting deeper than {} levels", common::kMaxJsonDepth);
      return false;
    }
    const Shape* shape = nullptr;
    const bool built = slot(shape);
    if (skip_depth_ == 0) value_pending_ = false;
    if (!built) {
      ++skip_depth_;
      publish();
      return true;
    }
    Node node;
    node.type = type;
    node.begin = consumed() - 1;
    const bool keep_children =
        shape != nullptr && (type == Node::Type::Object ? !shape->members.empty() || shape->any_member : shape->elements);
    open_.push_back(Frame{attach(std::move(node)), shape, keep_children});
    publish();
    return true;
  }

  bool close() {
    --depth_;
    if (skip_depth_ != 0) {
      --skip_depth_;
      publish();
      return true;
    }
    doc_.nodes[open_.back().node].end = consumed();
    open_.pop_back();
    publish();
    return true;
  }

  // A container being built; its children are built only when its shape
  // describes them.
  struct Frame {
    size_t node;
    const Shape* shape;
    bool keep_children;
  };

  Document& doc_;
  InputState& input_;
  const Shape* root_shape_;
  std::vector<Frame> open_;
  // Depth inside a container that is not built (0: building).
  size_t skip_depth_ = 0;
  // Containers open, built or not.
  uint32_t depth_ = 0;
  std::string pending_key_;
  size_t pending_key_end_ = 0;
  // In a built object: a key was read and its value has not begun.
  bool value_pending_ = false;
  bool pending_keep_ = false;
  const Shape* pending_shape_ = nullptr;
  bool failed_ = false;
  size_t error_position_ = 0;
  std::string error_text_;
};

std::string describe(const Node& node) {
  switch (node.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case Node::Type::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case Node::Type::Integer: return fmt::format("integer `{}`", node.integer_value);
    case Node::Type::Float: return fmt::format("floating point `{}`", node.text);
    case Node::Type::String: return "string " + common::debug_quoted(node.text);
    case Node::Type::Object: return "map";
    case Node::Type::Array: return "sequence";
  }
  return "value";
}

// Where an error about this value is reported: a container's opening bracket
// (the reader looks no further before refusing it), a scalar's last byte.
size_t report_offset(const Node& node) {
  if (node.type == Node::Type::Object || node.type == Node::Type::Array) return node.begin + 1;
  return node.end;
}

bool is_integer_literal(std::string_view raw) {
  if (!raw.empty() && raw.front() == '-') raw.remove_prefix(1);
  if (raw.empty()) return false;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const Shape kWholeDocument{{}, true, &kWholeDocument, true, &kWholeDocument};

std::expected<Document, ManifestError> parse_document(std::string_view text, const Shape& shape) {
  Document doc;
  doc.text = text;
  InputState input;
  input.cursor = text.data();
  TreeBuilder builder(doc, input, shape);
  const char* const end = text.data() + text.size();
  CountingIterator first(text.data(), end, &input);
  CountingIterator last(end, end, &input);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder);
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(ManifestError::json(reader_description(ex.what())));
  }
  if (!ok || builder.failed()) {
    const auto [line, column] = line_column(text, builder.error_position());
    std::string message = builder.failed() ? builder.error_text() : "unexpected binary value";
    return std::unexpected(ManifestError::json_at(std::move(message), line, column));
  }
  return doc;
}

ManifestError Reader::error_at(std::string message, size_t end_offset) const {
  const auto [line, column] = line_column(doc_.text, end_offset);
  return ManifestError::json_at(std::move(message), line, column);
}

ManifestError Reader::invalid_type(size_t node, std::string_view expected) const {
  const Node& n = doc_.node(node);
  return error_at(fmt::format("invalid type: {}, expected {}", describe(n), expected), report_offset(n));
}

Result Reader::read_struct(size_t node, std::string_view expected, std::span<const Field> fields) const {
  const Node& object = doc_.node(node);
  if (object.type != Node::Type::Object) return std::unexpected(invalid_type(node, expected));
  std::vector<bool> seen(fields.size(), false);
  for (const Node::Member& member : object.members) {
    size_t index = 0;
    for (const Field& field : fields) {
      if (member.key == field.name) break;
      ++index;
    }
    if (index == fields.size()) continue;  // unknown members are ignored
    if (seen[index]) {
      return std::unexpected(error_at(fmt::format("duplicate field `{}`", member.key), member.key_end));
    }
    seen[index] = true;
    auto result = fields[index].read(member.value);
    if (!result) return result;
  }
  size_t index = 0;
  for (const Field& field : fields) {
    if (field.required && !seen[index]) {
      return std::unexpected(error_at(fmt::format("missing field `{}`", field.name), object.end));
    }
    ++index;
  }
  return {};
}

namespace {

// Stores what `read` gives for the member's value in `out`.
template <typename T, typename Read>
Field make_field(const char* name, bool required, T& out, Read read) {
  return Field{name, required, [&out, read](size_t node) -> Result {
                 auto value = read(node);
                 if (!value) return std::unexpected(std::move(value).error());
                 out = std::move(*value);
                 return {};
               }};
}

}  // namespace

Field Reader::field(const char* name, uint32_t& out) const {
  return make_field(name, true, out, [this](size_t v) { return read_u32(v); });
}
Field Reader::field(const char* name, uint64_t& out) const {
  return make_field(name, true, out, [this](size_t v) { return read_u64(v); });
}
Field Reader::field(const char* name, std::string& out) const {
  return make_field(name, true, out, [this](size_t v) { return read_string(v); });
}
Field Reader::field(const char* name, std::vector<std::string>& out) const {
  return make_field(name, true, out, [this](size_t v) { return read_string_list(v); });
}
Field Reader::optional_field(const char* name, std::optional<std::string>& out) const {
  return make_field(name, false, out, [this](size_t v) { return read_optional_string(v); });
}

std::expected<uint64_t, ManifestError> Reader::read_unsigned(size_t node, uint64_t max,
                                                             std::string_view expected) const {
  const Node& n = doc_.node(node);
  const auto out_of_range = [&](std::string_view value) {
    return std::unexpected(
        error_at(fmt::format("invalid value: integer `{}`, expected {}", value, expected), n.end));
  };
  switch (n.type) {
    case Node::Type::Unsigned:
      if (n.unsigned_value > max) return out_of_range(fmt::format("{}", n.unsigned_value));
      return n.unsigned_value;
    case Node::Type::Integer:
      // Negative values, and -0 which the lexer also reports as signed.
      if (n.integer_value < 0) return out_of_range(fmt::format("{}", n.integer_value));
      if (static_cast<uint64_t>(n.integer_value) > max) {
        return out_of_range(fmt::format("{}", n.integer_value));
      }
      return static_cast<uint64_t>(n.integer_value);
    case Node::Type::Float:
      // An integer too long for 64 bits reaches us as a float.
      if (is_integer_literal(n.text)) return out_of_range(n.text);
      return std::unexpected(invalid_type(node, expected));
    default:
      return std::unexpected(invalid_type(node, expected));
  }
}

std::expected<uint32_t, ManifestError> Reader::read_u32(size_t node) const {
  auto value = TRY(read_unsigned(node, std::numeric_limits<uint32_t>::max(), "u32"));
  return static_cast<uint32_t>(value);
}

std::expected<uint64_t, ManifestError> Reader::read_u64(size_t node) const {
  return read_unsigned(node, std::numeric_limits<uint64_t>::max(), "u64");
}

std::expected<std::string, ManifestError> Reader::read_string(size_t node) const {
  const Node& n = doc_.node(node);
  if (n.type != Node::Type::String) return std::unexpected(invalid_type(node, "a string"));
  return n.text;
}

std::expected<std::optional<std::string>, ManifestError> Reader::read_optional_string(
    size_t node) const {
  const Node& n = doc_.node(node);
  if (n.type == Node::Type::Null) return std::optional<std::string>();
  if (n.type != Node::Type::String) return std::unexpected(invalid_type(node, "a string"));
  return std::optional<std::string>(n.text);
}

std::expected<std::vector<std::string>, ManifestError> Reader::read_string_list(size_t node) const {
  const Node& n = doc_.node(node);
  if (n.type != Node::Type::Array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(n.elements.size());
  for (size_t element : n.elements) {
    auto value = read_string(element);
    if (!value) return std::unexpected(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace manifest::json_reader
