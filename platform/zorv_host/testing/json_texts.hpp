#pragma once
// Helpers for tests that read large JSON texts. (A namespace of their own: `zorv_host::testing`
// would hide gtest's `testing` from the host's own tests, which are compiled together.)

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv_host::json_texts {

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
