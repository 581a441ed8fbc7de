#pragma once
// The query-transformer package: the four concrete transformers. The base and `ErrorHandling` are
// reached through "zorv_retrieval/query_transformer/query_transformer.hpp".

#include <array>
#include <string_view>

#include "zorv_retrieval/query_transformer/many_to_one_query_transformer.hpp"
#include "zorv_retrieval/query_transformer/no_op_query_transformer.hpp"
#include "zorv_retrieval/query_transformer/one_to_many_query_transformer.hpp"
#include "zorv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

namespace zorv_retrieval::query_transformer {

inline constexpr std::array<std::string_view, 4> exported_names{
    "NoOpQueryTransformer", "OneToManyQueryTransformer", "OneToOneQueryTransformer",
    "ManyToOneQueryTransformer"};

}  // namespace zorv_retrieval::query_transformer
