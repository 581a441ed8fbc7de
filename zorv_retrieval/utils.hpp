#pragma once
// The utility package: rank fusion and the SQL utilities.

#include <array>
#include <string_view>

#include "zorv_retrieval/utils/rank_fusion.hpp"
#include "zorv_retrieval/utils/sql_utils.hpp"

namespace zorv_retrieval::utils {

inline constexpr std::array<std::string_view, 5> exported_names{"Fuseable", "FuseableT", "format_sql_query",
                                                                "validate_query", "weighted_reciprocal_rank"};

}  // namespace zorv_retrieval::utils
