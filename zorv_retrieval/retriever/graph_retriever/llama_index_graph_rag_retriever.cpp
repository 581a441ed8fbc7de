/*
 * Wraps a llama_index property graph retriever behind this library's retriever interface. The
 * constructor takes the LLM and embedding model from a LlamaIndexGraphRAGDataStore when it holds
 * them and falls back to the constructor arguments, which are logged as deprecated. It then opens
 * a PropertyGraphIndex over the existing store and either uses the given PGRetriever or builds one
 * from sub-retrievers chosen by what is available. retrieve keeps the object alive while its task
 * runs, removes "filters" from the parameters, and shapes the nodes as chunks or strings. Library
 * exceptions are logged and answered with an empty result of the requested shape.
 */
#include "zorv_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"

#include <utility>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"
#include "zorv_retrieval/retriever/graph_retriever/util.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

namespace {

using zorv_host::Value;

// One logger for the file, built on first use; C++ makes initialising a function-local static
// thread-safe.
const zorv_core::utils::Logger& logger() {
  static const auto instance = zorv_core::utils::LoggerManager().get_logger(
      "zorv_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever");
  return *instance;
}

// The store's model attribute `name` ("llm" or "embed_model"); none for a store without it.
zorv_host::ObjectPtr store_attribute(const llama_index::PropertyGraphStore& store, std::string_view name) {
  // Only this library's data store class holds these models; any other PropertyGraphStore yields
  // null.
  const auto* ours =
      dynamic_cast<const zorv_datastore::graph_data_store::LlamaIndexGraphRAGDataStore*>(&store);
  if (!ours) return nullptr;
  if (name == "llm") return ours->llm();
  if (name == "embed_model") return ours->embed_model();
  return nullptr;
}

// The shape `value` names when this retriever produces it; ValueError "Invalid return type: ..." otherwise.
ReturnType accepted_return_type(const Value& value) {
  if (value.is_str()) {
    auto type = parse_return_type(value.as_str());
    // Only CHUNKS and STRINGS are accepted; any other parsed type, an unknown name or a non-string
    // value falls through to the throw.
    if (type == ReturnType::CHUNKS || type == ReturnType::STRINGS) return *type;
  }
  throw zorv_host::ValueError("Invalid return type: " + zorv_host::str(value));
}

// Turns nodes into the requested shape in their order: STRINGS keeps only each node's text, and
// otherwise each node becomes a chunk with its id, text, metadata and score.
GraphResult shaped(std::vector<llama_index::NodeWithScore> nodes, ReturnType return_type) {
  if (return_type == ReturnType::STRINGS) {
    std::vector<std::string> texts;
    texts.reserve(nodes.size());
    for (const auto& node : nodes) texts.push_back(node.text());
    return texts;
  }
  std::vector<ChunkPtr> chunks;
  chunks.reserve(nodes.size());
  for (const auto& node : nodes) {
    std::string id = node.id_();  // first: AttributeError for a missing node, before its fields are read
    chunks.push_back(
        zorv_core::schema::make_chunk(std::move(id), node.text(), node.node->metadata, node.score));
  }
  return chunks;
}

// The empty value for a shape, returned after a failure has been logged.
GraphResult empty_result(ReturnType return_type) {
  if (return_type == ReturnType::STRINGS) return std::vector<std::string>{};
  return std::vector<ChunkPtr>{};
}

void log_failure(const std::exception& error) {
  logger().error("Failed to retrieve documents: " + std::string(error.what()));
}

}  // namespace

LlamaIndexGraphRAGRetriever::LlamaIndexGraphRAGRetriever(llama_index::PropertyGraphStorePtr data_store,
                                                         llama_index::PGRetrieverPtr property_graph_retriever,
                                                         llama_index::BaseLLMPtr llama_index_llm,
                                                         llama_index::BaseEmbeddingPtr embed_model,
                                                         llama_index::BasePydanticVectorStorePtr vector_store,
                                                         zorv_host::Kwargs kwargs) {
  // Checked first, because store_attribute below dereferences the store.
  if (!data_store) throw zorv_host::TypeError("`data_store` must be a PropertyGraphStore, got NoneType");
  _graph_store = data_store;
  auto store_llm = std::dynamic_pointer_cast<llama_index::BaseLLM>(store_attribute(*data_store, "llm"));
  // A model on the store wins; the argument is used only when the store has none.
  _llm = store_llm ? store_llm : llama_index_llm;
  auto store_embed_model =
      std::dynamic_pointer_cast<llama_index::BaseEmbedding>(store_attribute(*data_store, "embed_model"));
  _embed_model = store_embed_model ? store_embed_model : embed_model;
  // The warnings come after the choice and do not change it; an argument that was not given logs
  // nothing.
  _check_and_warn_deprecated_param("llama_index_llm", llama_index_llm, data_store, "llm", "lm_invoker=...");
  _check_and_warn_deprecated_param("embed_model", embed_model, data_store, "embed_model", "em_invoker=...");

  // Read before kwargs is moved into from_existing, but validated only at the end, so an invalid
  // default fails after the index and the retriever are built.
  Value default_return_type =
      kwargs.get("default_return_type", Value(std::string(to_string(ReturnType::CHUNKS))));
  _index = llama_index::PropertyGraphIndex::from_existing(
      data_store, _llm, _embed_model, _embed_model != nullptr, std::move(vector_store),
      {std::make_shared<llama_index::ImplicitPathExtractor>()}, std::move(kwargs));
  // _index must already be set, since the sub-retriever setup reads its vector store.
  _property_graph_retriever =
      _setup_property_graph_retriever(data_store, std::move(property_graph_retriever));
  _default_return_type = accepted_return_type(default_return_type);
}

llama_index::PGRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_property_graph_retriever(
    llama_index::PropertyGraphStorePtr graph_store, llama_index::PGRetrieverPtr property_graph_retriever,
    zorv_host::Kwargs kwargs) {
  // A retriever passed in is used as it is, and none of the sub-retrievers are built.
  if (property_graph_retriever) return property_graph_retriever;
  std::vector<llama_index::BasePGRetrieverPtr> sub_retrievers;
  // Vector context retrieval is added first, and only when the index has a vector store or the
  // graph store answers vector queries.
  if (_index->vector_store() || graph_store->supports_vector_queries()) {
    logger().info("Setting up VectorContextRetriever for LlamaIndexGraphRAGRetriever.");
    sub_retrievers.push_back(_setup_vector_context_retriever(kwargs));
  }
  // Text-to-Cypher and synonym retrieval both need an LLM.
  if (_llm) {
    logger().info(
        "Setting up TextToCypherRetriever and LLMSynonymRetriever for LlamaIndexGraphRAGRetriever.");
    sub_retrievers.push_back(_setup_text_to_cypher_retriever(kwargs));
    sub_retrievers.push_back(_setup_llm_synonym_retriever(kwargs));
  }
  // Neither vector support nor an LLM was found, so there is nothing to query with.
  if (sub_retrievers.empty()) {
    throw zorv_host::ValueError("No sub-retrievers can be initialized for LlamaIndexGraphRAGRetriever.");
  }
  return std::make_shared<llama_index::PGRetriever>(std::move(sub_retrievers), std::move(kwargs));
}

zorv_host::Task<GraphResult> LlamaIndexGraphRAGRetriever::retrieve(
    std::string query, std::optional<zorv_host::Dict> retrieval_params, zorv_core::event::EventEmitterPtr,
    zorv_host::Kwargs kwargs) {
  // The strong reference travels with the task, so the retriever outlives the caller's pointer
  // until the task is done. The event emitter is not used.
  return zorv_host::keep_alive(weak_from_this().lock(),
                               _retrieve(std::move(query), std::move(retrieval_params), std::move(kwargs)));
}

zorv_host::Task<GraphResult> LlamaIndexGraphRAGRetriever::_retrieve(
    std::string query, std::optional<zorv_host::Dict> retrieval_params, zorv_host::Kwargs kwargs) {
  const Value* asked = kwargs.find("return_type");
  // return_type is checked outside the try, so an invalid one reaches the caller as ValueError
  // instead of being logged.
  const ReturnType return_type = asked ? accepted_return_type(*asked) : _default_return_type;
  try {
    // `retrieval_params` is this call's own copy: the caller's dictionary keeps its "filters".
    zorv_host::Dict params = retrieval_params ? std::move(*retrieval_params) : zorv_host::Dict();
    // "filters" is removed from this copy before the parameters reach the property graph
    // retriever.
    params.erase("filters");
    co_return shaped(co_await _property_graph_retriever->aretrieve(std::move(query), std::move(params)),
                     return_type);
  } catch (const zorv_host::Exception& error) {
    log_failure(error);
  }
  co_return empty_result(return_type);
}

llama_index::VectorContextRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_vector_context_retriever(
    zorv_host::Kwargs kwargs) {
  // Built from the index's vector store, which may be null when only the graph store supports
  // vector queries.
  return std::make_shared<llama_index::VectorContextRetriever>(_graph_store, _index->vector_store(),
                                                               _embed_model, kwargs);
}

llama_index::TextToCypherRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_text_to_cypher_retriever(
    zorv_host::Kwargs kwargs, llama_index::TextToCypherRetriever::CypherValidator cypher_validator) {
  if (!cypher_validator) {
    // Without a validator of its own, each generated Cypher query goes through clean_cypher_query.
    cypher_validator = [](std::string_view cypher) { return clean_cypher_query(cypher); };
  }
  return std::make_shared<llama_index::TextToCypherRetriever>(_graph_store, _llm, std::move(cypher_validator),
                                                              kwargs);
}

llama_index::LLMSynonymRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_llm_synonym_retriever(
    zorv_host::Kwargs kwargs) {
  return std::make_shared<llama_index::LLMSynonymRetriever>(_graph_store, _llm, kwargs);
}

void LlamaIndexGraphRAGRetriever::_check_and_warn_deprecated_param(
    std::string_view param_name, const zorv_host::ObjectPtr& param_value,
    const llama_index::PropertyGraphStorePtr& data_store, std::string_view data_store_attr,
    std::string_view example_usage) const {
  // No argument was given, so there is nothing to warn about.
  if (!param_value) return;
  std::string message(param_name);
  // When the store holds the same model the argument was ignored, and the message says the store's
  // attribute takes precedence; otherwise it points to the data store constructor.
  if (data_store && store_attribute(*data_store, data_store_attr)) {
    message += " parameter is deprecated and will be removed in version 0.6.0. data_store.";
    message += data_store_attr;
    message += " takes precedence.";
  } else {
    message +=
        " parameter is deprecated and will be removed in version 0.6.0. Please instantiate via "
        "LlamaIndexGraphRAGDataStore instead (e.g., LlamaIndexGraphRAGDataStore(";
    message += example_usage;
    message += ")).";
  }
  logger().warning(message);
}

}  // namespace zorv_retrieval::retriever::graph_retriever
