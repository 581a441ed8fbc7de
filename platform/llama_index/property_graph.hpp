#pragma once
// The property-graph index over an existing graph store, and the composite retriever that asks
// several graph sub-retrievers at once.

#include <memory>
#include <string>
#include <vector>

#include "llama_index/graph_stores.hpp"
#include "llama_index/llms.hpp"
#include "llama_index/schema.hpp"
#include "llama_index/vector_stores.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace llama_index {

// The extractor that derives relations from the links between nodes (previous, next, parent,
// child) when documents are inserted. An index opened over an existing graph only keeps it: no
// insertion happens here.
class ImplicitPathExtractor : public zorv_host::Object {
 public:
  std::string type_name() const override { return "ImplicitPathExtractor"; }
};

using ImplicitPathExtractorPtr = std::shared_ptr<ImplicitPathExtractor>;

// An index over a graph that already exists in `property_graph_store`: it holds the store, the
// models, the optional vector store of node embeddings, the extractors for later insertions and
// every further keyword it was opened with.
class PropertyGraphIndex : public zorv_host::Object {
 public:
  // TypeError when `property_graph_store` is null, and the host's duplicate-keyword TypeError
  // ("PropertyGraphIndex.from_existing() got multiple values for keyword argument 'llm'") when
  // `kwargs` repeats one of the named parameters.
  static std::shared_ptr<PropertyGraphIndex> from_existing(
      PropertyGraphStorePtr property_graph_store, BaseLLMPtr llm = nullptr,
      BaseEmbeddingPtr embed_model = nullptr, bool embed_kg_nodes = true,
      BasePydanticVectorStorePtr vector_store = nullptr,
      std::vector<ImplicitPathExtractorPtr> kg_extractors = {}, zorv_host::Kwargs kwargs = {});

  std::string type_name() const override { return "PropertyGraphIndex"; }

  const PropertyGraphStorePtr& property_graph_store() const noexcept { return property_graph_store_; }
  const BaseLLMPtr& llm() const noexcept { return llm_; }
  const BaseEmbeddingPtr& embed_model() const noexcept { return embed_model_; }
  bool embed_kg_nodes() const noexcept { return embed_kg_nodes_; }
  // Null when the index has no vector store of its own.
  const BasePydanticVectorStorePtr& vector_store() const noexcept { return vector_store_; }
  const std::vector<ImplicitPathExtractorPtr>& kg_extractors() const noexcept { return kg_extractors_; }
  const zorv_host::Kwargs& kwargs() const noexcept { return kwargs_; }

 private:
  PropertyGraphIndex() = default;

  PropertyGraphStorePtr property_graph_store_;
  BaseLLMPtr llm_;
  BaseEmbeddingPtr embed_model_;
  bool embed_kg_nodes_ = true;
  BasePydanticVectorStorePtr vector_store_;
  std::vector<ImplicitPathExtractorPtr> kg_extractors_;
  zorv_host::Kwargs kwargs_;
};

using PropertyGraphIndexPtr = std::shared_ptr<PropertyGraphIndex>;

// One way of finding nodes in a property graph for a query.
// REQUIRES: the sub-retriever holds its store and models; the composite holds the sub-retriever
// for as long as one of its calls runs.
class BasePGRetriever : public zorv_host::Object {
 public:
  // The nodes found for `query`.
  virtual zorv_host::Task<std::vector<NodeWithScore>> aretrieve_from_graph(std::string query) = 0;

  const PropertyGraphStorePtr& graph_store() const noexcept { return graph_store_; }

 protected:
  // TypeError when `graph_store` is null.
  explicit BasePGRetriever(PropertyGraphStorePtr graph_store);

  PropertyGraphStorePtr graph_store_;
};

using BasePGRetrieverPtr = std::shared_ptr<BasePGRetriever>;

// Asks every sub-retriever at once and joins their nodes: sub-retriever order, each node in the
// order its sub-retriever gave, a node whose text came earlier dropped. The first failure of a
// sub-retriever is the failure of the whole call.
// REQUIRES: each call holds the sub-retrievers it started until they end, so a call left running
// by a failure needs nothing of the caller.
class PGRetriever : public zorv_host::Object {
 public:
  // TypeError when `sub_retrievers` holds a null; with none, every call finds nothing. `kwargs`
  // are kept, not read.
  explicit PGRetriever(std::vector<BasePGRetrieverPtr> sub_retrievers, zorv_host::Kwargs kwargs = {});

  std::string type_name() const override { return "PGRetriever"; }

  // The nodes for `query`. The call takes the query alone: any keyword is the host's TypeError
  // "aretrieve() got an unexpected keyword argument '<first key>'".
  virtual zorv_host::Task<std::vector<NodeWithScore>> aretrieve(std::string query,
                                                                zorv_host::Kwargs kwargs = {});

  const std::vector<BasePGRetrieverPtr>& sub_retrievers() const noexcept { return sub_retrievers_; }
  const zorv_host::Kwargs& kwargs() const noexcept { return kwargs_; }

 private:
  std::vector<BasePGRetrieverPtr> sub_retrievers_;
  zorv_host::Kwargs kwargs_;
};

using PGRetrieverPtr = std::shared_ptr<PGRetriever>;

}  // namespace llama_index
