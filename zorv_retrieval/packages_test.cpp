// The package umbrella headers name what they export, in order, and each name is usable.
#include <gtest/gtest.h>

#include <type_traits>

#include "zorv_retrieval/retriever.hpp"
#include "zorv_retrieval/utils.hpp"

namespace zorv_retrieval {
namespace {

TEST(Packages, UtilsExportsFusionAndSqlUtilities) {
  EXPECT_EQ(utils::exported_names,
            (std::array<std::string_view, 5>{"Fuseable", "FuseableT", "format_sql_query", "validate_query",
                                             "weighted_reciprocal_rank"}));
  static_assert(utils::Fuseable<zorv_core::schema::ChunkPtr>);
  static_assert(std::is_same_v<utils::FuseableT<zorv_core::schema::ChunkPtr>, zorv_core::schema::ChunkPtr>);
  EXPECT_EQ(utils::format_sql_query("  SELECT 1  "), "SELECT 1");
  EXPECT_NO_THROW(utils::validate_query("SELECT 1"));
}

TEST(Packages, RetrieverExportsTheSecondGenerationRetrievers) {
  EXPECT_EQ(retriever::exported_names, (std::array<std::string_view, 6>{
                                           "EnsembleRetriever", "FulltextRetriever", "HierarchicalRetriever",
                                           "HybridRetriever", "ParentDocumentRetriever", "VectorRetriever"}));
  static_assert(std::is_base_of_v<retriever::BaseRetriever<std::vector<zorv_core::schema::ChunkPtr>>,
                                  retriever::EnsembleRetriever<>>);
  static_assert(std::is_base_of_v<retriever::BaseRetriever<std::vector<zorv_core::schema::ChunkPtr>>,
                                  retriever::HierarchicalRetriever>);
  static_assert(std::is_base_of_v<retriever::VectorRetriever, retriever::ParentDocumentRetriever>);
}

}  // namespace
}  // namespace zorv_retrieval
