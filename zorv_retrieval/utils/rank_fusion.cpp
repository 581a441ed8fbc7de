#include "zorv_retrieval/utils/rank_fusion.hpp"

namespace zorv_retrieval::utils {

template std::vector<zorv_core::schema::ChunkPtr> weighted_reciprocal_rank(
    const std::vector<std::vector<zorv_core::schema::ChunkPtr>>&, const std::vector<double>&, std::int64_t,
    bool);

}  // namespace zorv_retrieval::utils
