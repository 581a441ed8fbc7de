/*
 * Opens a property-graph index over an existing store and runs the composite retriever.
 * from_existing first rejects keyword clashes and a null store, then fills a fresh index.
 * PGRetriever::aretrieve starts one call per sub-retriever through ask and awaits them together
 * with gather. It then joins the lists, keeping only the first node seen for each text.
 */
#include "llama_index/property_graph.hpp"

#include <string_view>
#include <unordered_set>

namespace llama_index {

namespace {

// Calls `sub` while holding it, so a call left running after the composite's failure keeps its
// sub-retriever alive.
zorv_host::Task<std::vector<NodeWithScore>> ask(BasePGRetrieverPtr sub, std::string query) {
  co_return co_await sub->aretrieve_from_graph(std::move(query));
}

zorv_host::TypeError unexpected_keyword(const std::string& key) {
  return zorv_host::TypeError("aretrieve() got an unexpected keyword argument '" + key + "'");
}

}  // namespace

std::shared_ptr<PropertyGraphIndex> PropertyGraphIndex::from_existing(
    PropertyGraphStorePtr property_graph_store, BaseLLMPtr llm, BaseEmbeddingPtr embed_model,
    bool embed_kg_nodes, BasePydanticVectorStorePtr vector_store,
    std::vector<ImplicitPathExtractorPtr> kg_extractors, zorv_host::Kwargs kwargs) {
  // No keyword may repeat a named parameter, and the first clash in this list's order is reported:
  // kwargs {"vector_store": 1, "llm": 2} reports 'llm'.
  static constexpr std::string_view kOwnKeywords[] = {
      "llm", "embed_model", "embed_kg_nodes", "property_graph_store", "vector_store", "kg_extractors"};
  for (std::string_view name : kOwnKeywords) {
    if (kwargs.contains(name)) {
      throw zorv_host::TypeError(
          "PropertyGraphIndex.from_existing() got multiple values for keyword argument '" +
          std::string(name) + "'");
    }
  }
  if (!property_graph_store) {
    throw zorv_host::TypeError("`property_graph_store` must be a PropertyGraphStore, got NoneType");
  }
  // The constructor is private, so make_shared cannot reach it; the static member builds the index
  // with new.
  std::shared_ptr<PropertyGraphIndex> index(new PropertyGraphIndex());
  index->property_graph_store_ = std::move(property_graph_store);
  index->llm_ = std::move(llm);
  index->embed_model_ = std::move(embed_model);
  index->embed_kg_nodes_ = embed_kg_nodes;
  index->vector_store_ = std::move(vector_store);
  index->kg_extractors_ = std::move(kg_extractors);
  index->kwargs_ = std::move(kwargs);
  return index;
}

BasePGRetriever::BasePGRetriever(PropertyGraphStorePtr graph_store) : graph_store_(std::move(graph_store)) {
  if (!graph_store_) throw zorv_host::TypeError("`graph_store` must be a PropertyGraphStore, got NoneType");
}

PGRetriever::PGRetriever(std::vector<BasePGRetrieverPtr> sub_retrievers, zorv_host::Kwargs kwargs)
    : sub_retrievers_(std::move(sub_retrievers)), kwargs_(std::move(kwargs)) {
  for (const auto& sub : sub_retrievers_) {
    if (!sub) throw zorv_host::TypeError("`sub_retrievers` must hold sub-retrievers, got NoneType");
  }
}

zorv_host::Task<std::vector<NodeWithScore>> PGRetriever::aretrieve(std::string query,
                                                                   zorv_host::Kwargs kwargs) {
  // Any keyword is refused before a single sub-retriever is started, and only the first key the
  // map yields is named.
  if (!kwargs.empty()) {
    throw unexpected_keyword(kwargs.begin()->first);
  }
  std::vector<zorv_host::Task<std::vector<NodeWithScore>>> calls;
  calls.reserve(sub_retrievers_.size());
  // Each call gets its own copy of the query, since every coroutine must keep its argument alive.
  for (const auto& sub : sub_retrievers_) calls.push_back(ask(sub, query));
  // All calls are in flight together here, so the wait lasts about as long as the slowest
  // sub-retriever, not the sum.
  std::vector<std::vector<NodeWithScore>> found = co_await zorv_host::gather(std::move(calls));

  std::vector<NodeWithScore> nodes;
  std::unordered_set<std::string> seen_texts;
  // Duplicates are found by text alone, not id or score. Lists [a, b] and [b, c] give [a, b, c],
  // and the kept b carries the first list's score.
  for (auto& list : found) {
    for (auto& node : list) {
      if (seen_texts.insert(node.text()).second) nodes.push_back(std::move(node));
    }
  }
  co_return nodes;
}

}  // namespace llama_index
