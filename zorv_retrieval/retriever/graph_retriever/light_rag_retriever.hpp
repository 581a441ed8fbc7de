#pragma once
// The retriever over a LightRAG knowledge graph: it asks a LightRAG store for its retrieval context
// (or its synthesised answer) and reads the context's sections into chunks, graph nodes and edges.
//
//   auto store = std::make_shared<zorv_datastore::graph_data_store::LightRAGDataStore>(url);
//   auto retriever = std::make_shared<LightRAGRetriever>(store);
//   GraphResult chunks = co_await retriever->retrieve("Who designed the engine?");
//   GraphResult parts = co_await retriever->retrieve("Who designed the engine?", zorv_host::Dict{{"top_k",
//   5}},
//                                                    nullptr, ReturnType::DICT);
//
// The context text holds up to three sections, each opened by its `LightRAGRetrievalSection` marker
// and holding a JSON array of records (read leniently: a ```json fence, trailing commas, text after
// the array and a cut-off end are fine):
// - entities, after the first ENTITIES marker up to the next RELATIONSHIPS or ENTITIES marker:
//   "id", "entity", "type", "description", "created_at", "file_path" give a `LightRAGNode`;
// - relationships, after the first RELATIONSHIPS marker up to the next DOCUMENT_CHUNKS or
//   RELATIONSHIPS marker: "id", "entity1", "entity2", "description", "created_at", "file_path" give
//   a `LightRAGEdge`;
// - document chunks, after the first DOCUMENT_CHUNKS marker up to the next one: "id", "content",
//   "file_path" give a chunk with the id's string form, the content and the metadata
//   {"file_path": <record's or None>, "source": "lightrag"}, and no score.
// Markers are found anywhere in the text, case-sensitively. A section whose marker is missing is
// empty. A section that fails to read (its payload, a record that is not an object, a value its
// model refuses) is empty too, with one warning "Error parsing <chunks|nodes|edges>: <error>.
// Return empty list." on the logger named after the retriever's class; the other sections are read
// on their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_datastore/graph_data_store/light_rag_data_store.hpp"
#include "zorv_host/model.hpp"
#include "zorv_retrieval/retriever/graph_retriever/constants.hpp"
#include "zorv_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

// One entity of the knowledge graph.
struct LightRAGNode {
  struct Fields {
    zorv_host::Required<std::int64_t> id;
    std::optional<std::string> entity = "";
    std::optional<std::string> type = "";
    std::optional<std::string> description = "";
    std::optional<std::string> created_at = "";
    std::optional<std::string> file_path = "";
  };
  explicit LightRAGNode(Fields fields);

  // Validates dynamic values: `fields` is a JSON object keyed by field name, a missing key taking
  // the field's default (`id` is required). `id` takes an integer, a whole number or a decimal
  // string; the text fields take a string or null. ValidationError "LightRAGNode.<field>: ...".
  static LightRAGNode from_json(const zorv_host::Json& fields);
  // {"id", "entity", "type", "description", "created_at", "file_path"}, nulls included.
  zorv_host::Json to_json() const;

  friend bool operator==(const LightRAGNode&, const LightRAGNode&) = default;

  std::int64_t id;                         // identifier of the entity
  std::optional<std::string> entity;       // name of the entity
  std::optional<std::string> type;         // kind of entity, for example a person or a concept
  std::optional<std::string> description;  // text describing the entity
  std::optional<std::string> created_at;   // when the entity was created, as text
  std::optional<std::string> file_path;    // source file the entity was extracted from
};

// One relationship between two entities.
struct LightRAGEdge {
  struct Fields {
    zorv_host::Required<std::int64_t> id;
    std::optional<std::string> entity_source = "";
    std::optional<std::string> entity_target = "";
    std::optional<std::string> description = "";
    std::optional<std::string> created_at = "";
    std::optional<std::string> file_path = "";
  };
  explicit LightRAGEdge(Fields fields);

  // As `LightRAGNode::from_json`; ValidationError "LightRAGEdge.<field>: ...".
  static LightRAGEdge from_json(const zorv_host::Json& fields);
  // {"id", "entity_source", "entity_target", "description", "created_at", "file_path"}.
  zorv_host::Json to_json() const;

  friend bool operator==(const LightRAGEdge&, const LightRAGEdge&) = default;

  std::int64_t id;                           // identifier of the relationship
  std::optional<std::string> entity_source;  // entity the relationship starts from
  std::optional<std::string> entity_target;  // entity the relationship leads to
  std::optional<std::string> description;    // text describing the relationship
  std::optional<std::string> created_at;     // when the relationship was created, as text
  std::optional<std::string> file_path;      // source file the relationship was extracted from
};

// One parsed context text.
struct LightRAGRetrievalResult {
  struct Fields {
    zorv_host::Required<std::vector<ChunkPtr>> chunks;
    zorv_host::Required<std::vector<LightRAGNode>> nodes;
    zorv_host::Required<std::vector<LightRAGEdge>> edges;
  };
  // ValidationError "LightRAGRetrievalResult.chunks: Input should be a valid Chunk" for a null chunk.
  explicit LightRAGRetrievalResult(Fields fields);

  // {"chunks": [...], "nodes": [...], "edges": [...]}; a chunk as {"id", "content", "metadata",
  // "score"}.
  zorv_host::Json to_json() const;

  std::vector<ChunkPtr> chunks;     // document chunks
  std::vector<LightRAGNode> nodes;  // entities
  std::vector<LightRAGEdge> edges;  // relationships
};

// REQUIRES: the data store outlives the retriever (it holds a shared pointer to it). A retriever
// owned by `std::shared_ptr` stays alive until its running retrievals end; one owned otherwise must
// outlive them. One instance may serve overlapping retrievals: each works on its own copy of the
// parameters.
class LightRAGRetriever : public BaseGraphRAGRetriever {
 public:
  using DataStorePtr = std::shared_ptr<zorv_datastore::graph_data_store::BaseLightRAGDataStore>;

  // Stores `data_store` as it is; a null store fails when a retrieval first uses it
  // (AttributeError "'NoneType' object has no attribute 'query'").
  explicit LightRAGRetriever(DataStorePtr data_store);

  // Retrieves for `query` in the shape `return_type`:
  // 1. The LightRAG parameters are a copy of `retrieval_params` (the caller's dict is never
  //    changed) without its "only_need_context" and "filters" entries.
  // 2. The context flag is `only_need_context` when given, else the dict's "only_need_context",
  //    else true. It goes to `QueryParam` with the other entries as keywords, so an entry
  //    `QueryParam` does not know is its TypeError.
  // 3. The store's `query` is awaited; its errors pass unchanged.
  // 4. With the flag false, the store's text (the synthesised answer) is returned as it is.
  //    Otherwise CHUNKS gives the chunks, STRINGS their contents, DICT the dictionary form of
  //    `_postprocess_result`, and STRING the context text unchanged.
  zorv_host::Task<GraphResult> retrieve(std::string query, std::optional<zorv_host::Dict> retrieval_params,
                                        zorv_core::event::EventEmitterPtr event_emitter,
                                        ReturnType return_type,
                                        std::optional<bool> only_need_context = std::nullopt);

  // The dynamic form (the framework's road): `kwargs` may hold "return_type" (a member's value,
  // "chunks", "strings", "dict", selects that shape; any other value, "string" included, gives the
  // store's text unchanged; the default is "chunks") and "only_need_context" (None: not given).
  // Any other keyword is the host's TypeError, raised before anything runs.
  zorv_host::Task<GraphResult> retrieve(std::string query,
                                        std::optional<zorv_host::Dict> retrieval_params = std::nullopt,
                                        zorv_core::event::EventEmitterPtr event_emitter = nullptr,
                                        zorv_host::Kwargs kwargs = {}) override;

  const DataStorePtr& data_store() const noexcept { return data_store_; }
  std::string type_name() const override { return "LightRAGRetriever"; }

 protected:
  // The three sections of `result`, each read on its own (chunks, then nodes, then edges).
  LightRAGRetrievalResult _postprocess_result(std::string_view result) const;
  std::vector<ChunkPtr> _convert_to_chunks(std::string_view result) const;
  std::vector<LightRAGNode> _convert_to_nodes(std::string_view result) const;
  std::vector<LightRAGEdge> _convert_to_edges(std::string_view result) const;

  // The logger named after the instance's class.
  std::shared_ptr<zorv_core::utils::Logger> _logger() const;

 private:
  // `return_type` none: a value that names no shape, which gives the store's text.
  zorv_host::Task<GraphResult> retrieve_as(std::string query, std::optional<zorv_host::Dict> retrieval_params,
                                           std::optional<ReturnType> return_type,
                                           zorv_host::Value only_need_context);

  DataStorePtr data_store_;
};

}  // namespace zorv_retrieval::retriever::graph_retriever
