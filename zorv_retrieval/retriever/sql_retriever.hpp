#pragma once
// The SQL retriever package. `BaseSQLRetriever` is reached through sql_retriever/sql_retriever.hpp.

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"

namespace zorv_retrieval::retriever::sql_retriever {

inline constexpr std::array<std::string_view, 1> exported_names{"BasicSQLRetriever"};

}  // namespace zorv_retrieval::retriever::sql_retriever
