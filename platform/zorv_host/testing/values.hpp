#pragma once
// Helpers for tests that read host values.

#include <string>
#include <vector>

#include "zorv_host/value.hpp"

namespace zorv_host::testing {

// The keys of `kwargs` in its order.
inline std::vector<std::string> keys(const Kwargs& kwargs) {
  std::vector<std::string> out;
  out.reserve(kwargs.size());
  for (const auto& [key, value] : kwargs) out.push_back(key);
  return out;
}

}  // namespace zorv_host::testing
