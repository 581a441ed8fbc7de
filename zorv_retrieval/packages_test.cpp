// The package umbrella headers name what they export, in order, and each name is usable.
#include <gtest/gtest.h>

#include <type_traits>

#include "zorv_retrieval/chunk_processor.hpp"
#include "zorv_retrieval/query_transformer.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor.hpp"
#include "zorv_retrieval/retriever.hpp"
#include "zorv_retrieval/retriever/sql_retriever.hpp"
#include "zorv_retrieval/retriever/graph_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever.hpp"
#include "zorv_retrieval/utils.hpp"

namespace zorv_retrieval {
namespace {

// Comparing std::array values checks both the count and the order of the exported names. ChunkPtr
// must satisfy the Fuseable concept and FuseableT must map it to itself. In this case
// format_sql_query trims the surrounding spaces, and validate_query accepts a plain SELECT without
// throwing.
TEST(Packages, UtilsExportsFusionAndSqlUtilities) {
  EXPECT_EQ(utils::exported_names,
            (std::array<std::string_view, 5>{"Fuseable", "FuseableT", "format_sql_query", "validate_query",
                                             "weighted_reciprocal_rank"}));
  static_assert(utils::Fuseable<zorv_core::schema::ChunkPtr>);
  static_assert(std::is_same_v<utils::FuseableT<zorv_core::schema::ChunkPtr>, zorv_core::schema::ChunkPtr>);
  EXPECT_EQ(utils::format_sql_query("  SELECT 1  "), "SELECT 1");
  EXPECT_NO_THROW(utils::validate_query("SELECT 1"));
}

// Thirteen names. Several of them come from subpackages and are checked there as well.
TEST(Packages, RetrieverExportsTheSecondGenerationRetrievers) {
  EXPECT_EQ(retriever::exported_names,
            (std::array<std::string_view, 13>{
                "BasicSQLRetriever", "BasicVectorRetriever", "BM25Retriever", "EnsembleRetriever",
                "FulltextRetriever", "HierarchicalRetriever", "HybridRetriever", "LightRAGRetriever",
                "LlamaIndexGraphRAGRetriever", "ParentDocumentRetriever", "PIIAwareRetriever",
                "QestraWebRetriever", "VectorRetriever"}));
  // The BasicSQLRetriever named in the retriever package derives from the SQL subpackage's base.
  static_assert(std::is_base_of_v<retriever::sql_retriever::BaseSQLRetriever, retriever::BasicSQLRetriever>);
  // EnsembleRetriever with default template arguments belongs to the second generation, whose base
  // is BaseRetriever over a vector of chunk pointers.
  static_assert(std::is_base_of_v<retriever::BaseRetriever<std::vector<zorv_core::schema::ChunkPtr>>,
                                  retriever::EnsembleRetriever<>>);
  static_assert(std::is_base_of_v<retriever::BaseRetriever<std::vector<zorv_core::schema::ChunkPtr>>,
                                  retriever::HierarchicalRetriever>);
  // ParentDocumentRetriever builds on the second-generation VectorRetriever rather than on
  // BaseRetriever directly.
  static_assert(std::is_base_of_v<retriever::VectorRetriever, retriever::ParentDocumentRetriever>);
  static_assert(std::is_base_of_v<retriever::graph_retriever::BaseGraphRAGRetriever,
                                  retriever::LlamaIndexGraphRAGRetriever>);
}

// LightRAGRetriever and LlamaIndexGraphRAGRetriever also appear in the retriever package's list.
// Each of the three graph retrievers derives from BaseGraphRAGRetriever.
TEST(Packages, GraphRetrieverExportsTheGraphRetrievers) {
  EXPECT_EQ(retriever::graph_retriever::exported_names,
            (std::array<std::string_view, 3>{"GraphitiGraphRAGRetriever", "LightRAGRetriever",
                                             "LlamaIndexGraphRAGRetriever"}));
  static_assert(std::is_base_of_v<retriever::graph_retriever::BaseGraphRAGRetriever,
                                  retriever::graph_retriever::GraphitiGraphRAGRetriever>);
  static_assert(std::is_base_of_v<retriever::graph_retriever::BaseGraphRAGRetriever,
                                  retriever::graph_retriever::LightRAGRetriever>);
}

// The dedupe and merging processors share BaseChunkProcessor as their base.
TEST(Packages, ChunkProcessorExportsTheTwoProcessors) {
  EXPECT_EQ(chunk_processor::exported_names,
            (std::array<std::string_view, 2>{"DedupeChunkProcessor", "MergingChunkProcessor"}));
  static_assert(
      std::is_base_of_v<chunk_processor::BaseChunkProcessor, chunk_processor::DedupeChunkProcessor>);
  static_assert(
      std::is_base_of_v<chunk_processor::BaseChunkProcessor, chunk_processor::MergingChunkProcessor>);
}

// The listed order puts ManyToOne last, not alphabetically. Because the whole array is compared,
// the test fixes that order.
TEST(Packages, QueryTransformerExportsTheFourTransformers) {
  EXPECT_EQ(query_transformer::exported_names,
            (std::array<std::string_view, 4>{"NoOpQueryTransformer", "OneToManyQueryTransformer",
                                             "OneToOneQueryTransformer", "ManyToOneQueryTransformer"}));
  static_assert(
      std::is_base_of_v<query_transformer::BaseQueryTransformer, query_transformer::NoOpQueryTransformer>);
  static_assert(std::is_base_of_v<query_transformer::BaseQueryTransformer,
                                  query_transformer::ManyToOneQueryTransformer>);
  static_assert(std::is_base_of_v<query_transformer::BaseQueryTransformer,
                                  query_transformer::OneToOneQueryTransformer>);
  static_assert(std::is_base_of_v<query_transformer::BaseQueryTransformer,
                                  query_transformer::OneToManyQueryTransformer>);
}

// A single exported name, derived from BaseRetrievalParameterExtractor.
TEST(Packages, RetrievalParameterExtractorExportsTheModelExtractor) {
  EXPECT_EQ(retrieval_parameter_extractor::exported_names,
            (std::array<std::string_view, 1>{"LMBasedRetrievalParameterExtractor"}));
  static_assert(std::is_base_of_v<retrieval_parameter_extractor::BaseRetrievalParameterExtractor,
                                  retrieval_parameter_extractor::LMBasedRetrievalParameterExtractor>);
}

// The first-generation classes are deprecated; naming them here is deliberate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(Packages, VectorRetrieverExportsTheFirstGeneration) {
  // The first generation exports four names. Two of them, EnsembleRetriever and PIIAwareRetriever,
  // share names with second-generation classes.
  EXPECT_EQ(retriever::vector_retriever::exported_names,
            (std::array<std::string_view, 4>{"BasicVectorRetriever", "BM25Retriever", "EnsembleRetriever",
                                             "PIIAwareRetriever"}));
  using FirstBase = retriever::vector_retriever::BaseVectorRetriever;
  static_assert(std::is_base_of_v<FirstBase, retriever::vector_retriever::EnsembleRetriever>);
  // The second-generation EnsembleRetriever and PIIAwareRetriever do not derive from the
  // first-generation base. Same names therefore do not mean the same types.
  static_assert(!std::is_base_of_v<FirstBase, retriever::EnsembleRetriever<>>);
  static_assert(std::is_base_of_v<FirstBase, retriever::vector_retriever::PIIAwareRetriever>);
  static_assert(!std::is_base_of_v<FirstBase, retriever::PIIAwareRetriever>);
  // The retriever package takes the basic and BM25 retrievers from the first generation.
  static_assert(
      std::is_same_v<retriever::BasicVectorRetriever, retriever::vector_retriever::BasicVectorRetriever>);
  // The basic and BM25 retrievers, by contrast, are the same types in both packages.
  static_assert(std::is_same_v<retriever::BM25Retriever, retriever::vector_retriever::BM25Retriever>);
}
#pragma GCC diagnostic pop

TEST(Packages, SqlRetrieverExportsTheBasicRetriever) {
  // The SQL subpackage exports only its basic retriever, derived from BaseSQLRetriever.
  EXPECT_EQ(retriever::sql_retriever::exported_names, (std::array<std::string_view, 1>{"BasicSQLRetriever"}));
  static_assert(std::is_base_of_v<retriever::sql_retriever::BaseSQLRetriever,
                                  retriever::sql_retriever::BasicSQLRetriever>);
}

}  // namespace
}  // namespace zorv_retrieval
