#pragma once

#include <cstdint>

namespace zorv_datastore {

// The result count a store applies when a query gives none.
inline constexpr std::int64_t DEFAULT_TOP_K = 10;

}  // namespace zorv_datastore
