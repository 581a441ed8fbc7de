#pragma once
// Helpers for tests that read large JSON texts. (A namespace of their own: `zorv_host::testing`
// would hide gtest's `testing` from the host's own tests, which are compiled together.)

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv_host::json_texts {

// How many copies of `item` `filled` puts between `prefix` and `suffix` in `size` bytes.
inline std::size_t copies_filled(std::string_view prefix, std::string_view item, std::string_view suffix,
                                 std::size_t size) {
  const std::size_t fixed = prefix.size() + suffix.size();
  return size < fixed + item.size() ? 1 : (size - fixed + 1) / (item.size() + 1);
}

// `prefix`, copies of `item` joined by commas, white space, then `suffix`: exactly `size` bytes,
// with as many copies as fit (at least one).
inline std::string filled(std::string_view prefix, std::string_view item, std::string_view suffix,
                          std::size_t size) {
  std::string text(prefix);
  text.reserve(size);
  text += item;
  while (text.size() + 1 + item.size() + suffix.size() <= size) {
    text += ',';
    text += item;
  }
  if (text.size() + suffix.size() < size) text.append(size - text.size() - suffix.size(), ' ');
  text += suffix;
  return text;
}

}  // namespace zorv_host::json_texts
