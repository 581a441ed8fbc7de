/*
 * Flattens a host dictionary's string values and all-string list values into one vector, in
 * iteration order.
 */
#include "zorv_retrieval/utils/dict_utils.hpp"

#include <algorithm>

namespace zorv_retrieval::utils {

std::vector<std::string> flatten_str_dict(const zorv_host::Dict& data) {
  std::vector<std::string> out;
  for (const auto& [key, value] : data) {
    if (value.is_str()) {
      out.push_back(value.as_str());
    } else if (value.is_list()) {
      const zorv_host::List& items = value.as_list();
      if (!std::all_of(items.begin(), items.end(),
                       [](const zorv_host::Value& item) { return item.is_str(); })) {
        // A single non-string item skips the whole list; an empty list passes and adds nothing.
        continue;
      }
      for (const auto& item : items) out.push_back(item.as_str());
    }
  }
  return out;
}

}  // namespace zorv_retrieval::utils
