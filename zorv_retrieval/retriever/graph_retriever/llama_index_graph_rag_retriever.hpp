#pragma once
// Retrieval from a knowledge graph held in a property-graph store, through a composite of up to
// three graph sub-retrievers: vector context, text to Cypher and LLM synonyms.
//
//   auto store = std::make_shared<LlamaIndexGraphRAGDataStore>(url, user, password, "neo4j", lm, em);
//   auto retriever = std::make_shared<LlamaIndexGraphRAGRetriever>(store);
//   GraphResult chunks = co_await retriever->retrieve("Who works at Acme?");
//
// The language and embedding models come from the store (`llm`, `embed_model` of a
// LlamaIndexGraphRAGDataStore; any other store has neither). The constructor's `llama_index_llm`
// and `embed_model` are deprecated fallbacks, used only when the store supplies none, and logged
// as deprecated whenever given.
//
// REQUIRES: the retriever holds its store, models, index and composite retriever. Owned by a
// shared_ptr, it is held by each of its calls until the call ends; owned otherwise, it must
// outlive every call started on it. Overlapping calls share the composite retriever.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llama_index/property_graph.hpp"
#include "llama_index/sub_retrievers.hpp"
#include "zorv_retrieval/retriever/graph_retriever/constants.hpp"
#include "zorv_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

class LlamaIndexGraphRAGRetriever : public BaseGraphRAGRetriever {
 public:
  // In this order: the models are chosen (the store's, else the fallbacks), a deprecation warning
  // is logged for each fallback given, the index is opened over the store with every `kwargs`
  // entry, the composite retriever is set up (or `property_graph_retriever` taken as it is), and
  // the default result shape is read from "default_return_type" ("chunks" when absent).
  //
  // TypeError when `data_store` is null or `kwargs` repeats a keyword of
  // PropertyGraphIndex::from_existing; ValueError "No sub-retrievers can be initialized for
  // LlamaIndexGraphRAGRetriever." when nothing can search; ValueError "Invalid return type: <value>"
  // when "default_return_type" is neither "chunks" nor "strings" (after everything else is built).
  explicit LlamaIndexGraphRAGRetriever(llama_index::PropertyGraphStorePtr data_store,
                                       llama_index::PGRetrieverPtr property_graph_retriever = nullptr,
                                       llama_index::BaseLLMPtr llama_index_llm = nullptr,
                                       llama_index::BaseEmbeddingPtr embed_model = nullptr,
                                       llama_index::BasePydanticVectorStorePtr vector_store = nullptr,
                                       zorv_host::Kwargs kwargs = {});

  std::string type_name() const override { return "LlamaIndexGraphRAGRetriever"; }

  // Chunks (id, text, node metadata and score of each node found) or the nodes' texts, as the
  // keyword "return_type" ("chunks" or "strings") or else the default shape asks; other keywords
  // and `event_emitter` are ignored. The entries of `retrieval_params` less "filters" go to the
  // composite retriever as keywords; the caller's dictionary is not changed.
  // ValueError "Invalid return type: <value>" for another shape; any other failure is logged as
  // "Failed to retrieve documents: <error>" and answered with an empty list. Cancellation passes.
  zorv_host::Task<GraphResult> retrieve(std::string query,
                                        std::optional<zorv_host::Dict> retrieval_params = std::nullopt,
                                        zorv_core::event::EventEmitterPtr event_emitter = nullptr,
                                        zorv_host::Kwargs kwargs = {}) override;

 protected:
  // `property_graph_retriever` when given; else a composite of the vector-context retriever (when
  // the index has a vector store or the store supports vector queries), then the text-to-Cypher
  // and synonym retrievers (when there is a language model), each given `kwargs`.
  llama_index::PGRetrieverPtr _setup_property_graph_retriever(
      llama_index::PropertyGraphStorePtr graph_store,
      llama_index::PGRetrieverPtr property_graph_retriever = nullptr, zorv_host::Kwargs kwargs = {});
  llama_index::VectorContextRetrieverPtr _setup_vector_context_retriever(zorv_host::Kwargs kwargs = {});
  // The validator is `cypher_validator` when given, else `clean_cypher_query`.
  llama_index::TextToCypherRetrieverPtr _setup_text_to_cypher_retriever(
      zorv_host::Kwargs kwargs = {},
      llama_index::TextToCypherRetriever::CypherValidator cypher_validator = {});
  llama_index::LLMSynonymRetrieverPtr _setup_llm_synonym_retriever(zorv_host::Kwargs kwargs = {});
  // Logs the deprecation warning of a fallback model when `param_value` is given: the store's own
  // attribute `data_store_attr` takes precedence when it is set, else the caller is pointed to the
  // store's construction keyword `example_usage`.
  void _check_and_warn_deprecated_param(std::string_view param_name, const zorv_host::ObjectPtr& param_value,
                                        const llama_index::PropertyGraphStorePtr& data_store,
                                        std::string_view data_store_attr,
                                        std::string_view example_usage) const;

  llama_index::PropertyGraphStorePtr _graph_store;
  llama_index::BaseLLMPtr _llm;
  llama_index::BaseEmbeddingPtr _embed_model;
  llama_index::PropertyGraphIndexPtr _index;
  llama_index::PGRetrieverPtr _property_graph_retriever;
  ReturnType _default_return_type = ReturnType::CHUNKS;

 private:
  zorv_host::Task<GraphResult> _retrieve(std::string query, std::optional<zorv_host::Dict> retrieval_params,
                                         zorv_host::Kwargs kwargs);
};

}  // namespace zorv_retrieval::retriever::graph_retriever
