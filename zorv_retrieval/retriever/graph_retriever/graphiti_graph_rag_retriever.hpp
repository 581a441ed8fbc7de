#pragma once
// Retrieval from a Graphiti knowledge graph. Each retrieval runs the data store's fact search and
// then, when the retriever includes episodes, a BM25 search for episodes (the stored source texts)
// on the store's graph client, both within the store's `index_name` group when it has one. Facts
// come first, episodes after, as chunks, as texts or as one text in sections.
//
// REQUIRES: owned by a shared_ptr, the retriever is held by each retrieval until it ends (and holds
// its data store, which holds its client); owned otherwise, it must outlive every retrieval started
// on it. The retriever never changes after construction, so overlapping retrievals share only the
// store and its client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphiti/edges.hpp"
#include "graphiti/nodes.hpp"
#include "zorv_retrieval/retriever/graph_retriever/constants.hpp"
#include "zorv_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

namespace zorv_datastore::graph_data_store {
class GraphitiGraphRAGDataStore;
}

namespace zorv_retrieval::retriever::graph_retriever {

using zorv_datastore::graph_data_store::GraphitiGraphRAGDataStore;

class GraphitiGraphRAGRetriever : public BaseGraphRAGRetriever {
 public:
  // TypeError for a null store; ValueError "Invalid return type: dict" for `ReturnType::DICT`, the
  // one shape this retriever does not produce.
  explicit GraphitiGraphRAGRetriever(std::shared_ptr<GraphitiGraphRAGDataStore> data_store,
                                     bool include_episodes = false,
                                     ReturnType default_return_type = ReturnType::CHUNKS);

  std::string type_name() const override { return "GraphitiGraphRAGRetriever"; }

  // Facts (and episodes) for `query`, which is passed on unchanged. `retrieval_params` may set
  // "num_results" (default `GraphitiRetrieverConfig::DEFAULT_NUM_RESULTS`) and, overriding it per
  // kind, "num_facts" and "num_episodes"; each count used must be a non-negative integer
  // (TypeError, ValueError), checked before any search (the episode count only when episodes are
  // searched); other keys are ignored. `kwargs` may set "return_type" to
  // "chunks", "strings" or "string" (the constructor's default when absent); any other value, None
  // included, raises ValueError "Invalid return type: <value>" before any search. The result is a
  // list of chunks (id, content and metadata, no score), a list of texts, or one text. Errors of the
  // store and the client reach the caller unchanged. `event_emitter` is not used.
  zorv_host::Task<GraphResult> retrieve(std::string query,
                                        std::optional<zorv_host::Dict> retrieval_params = std::nullopt,
                                        zorv_core::event::EventEmitterPtr event_emitter = nullptr,
                                        zorv_host::Kwargs kwargs = {}) override;

 protected:
  // The first `num_episodes` episodes of the client's BM25-only episode search, in its order.
  zorv_host::Task<std::vector<graphiti::EpisodicNode>> _search_episodes(std::string query,
                                                                         std::int64_t num_episodes);

  // "type" "fact", "uuid", "name", "source_node_uuid", "target_node_uuid", then "valid_at" and
  // "invalid_at" (ISO 8601) when the fact has them.
  zorv_host::Json _build_fact_metadata(const graphiti::EntityEdge& fact) const;
  // "type" "episode", "uuid", "name", "source", "source_description", "group_id", then "valid_at"
  // (ISO 8601) when the episode has one.
  zorv_host::Json _build_episode_metadata(const graphiti::EpisodicNode& episode) const;

  // The three shapes, fact items first; a fact with an empty `fact` and an episode with an empty
  // `content` are left out of each.
  std::vector<ChunkPtr> _convert_to_chunks(const std::vector<graphiti::EntityEdge>& facts,
                                           const std::vector<graphiti::EpisodicNode>& episodes) const;
  std::vector<std::string> _convert_to_strings(const std::vector<graphiti::EntityEdge>& facts,
                                               const std::vector<graphiti::EpisodicNode>& episodes) const;
  // The facts section (header line, texts between blank lines) and the episodes section, joined by
  // a blank line; a section without texts is left out, and nothing at all gives "".
  std::string _convert_to_string(const std::vector<graphiti::EntityEdge>& facts,
                                 const std::vector<graphiti::EpisodicNode>& episodes) const;

 private:
  zorv_host::Task<GraphResult> _retrieve(std::string query, std::optional<zorv_host::Dict> retrieval_params,
                                         zorv_host::Kwargs kwargs);
  // The store's `index_name` as a one-group list, or none when it is empty.
  std::optional<std::vector<std::string>> _group_ids() const;

  std::shared_ptr<GraphitiGraphRAGDataStore> _data_store;
  bool _include_episodes;
  ReturnType _default_return_type;
};

}  // namespace zorv_retrieval::retriever::graph_retriever
