#pragma once
// Dictionary helpers of the query transformers.

#include <string>
#include <vector>

#include "zorv_host/value.hpp"

namespace zorv_retrieval::utils {

// The strings held by the values of `data`, in order: a string value is taken as it is, a list made
// only of strings (an empty one included) gives its items in order, and every other value (a list
// holding any non-string, a number, None, a dictionary, an object) is skipped whole.
std::vector<std::string> flatten_str_dict(const zorv_host::Dict& data);

}  // namespace zorv_retrieval::utils
