#pragma once
// Small text helpers the library's sources share.
#include <string_view>

namespace objstore::detail {

// Whether `text` starts with `prefix` (lowercase), ignoring ASCII case.
inline bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace objstore::detail
