#pragma once
// The data store over a Graphiti knowledge graph: fact search, and the graph client itself for the
// searches the store does not offer (episodes).
//
// REQUIRES: used from the thread of one event loop. The store holds a share of its client; a query
// holds the client until it ends, so the store may go while its queries run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphiti/edges.hpp"
#include "zorv_datastore/constants.hpp"
#include "zorv_host/event_loop.hpp"

namespace graphiti {
class Graphiti;
}

namespace zorv_datastore::graph_data_store {

class GraphitiGraphRAGDataStore {
 public:
  // `index_name` is the group id (graph partition) the store stands for; empty when it stands for
  // the whole graph. TypeError for a null client.
  explicit GraphitiGraphRAGDataStore(std::shared_ptr<graphiti::Graphiti> graphiti, std::string index_name = "");
  GraphitiGraphRAGDataStore(const GraphitiGraphRAGDataStore&) = delete;
  GraphitiGraphRAGDataStore& operator=(const GraphitiGraphRAGDataStore&) = delete;
  virtual ~GraphitiGraphRAGDataStore() = default;

  const std::string& index_name() const noexcept { return index_name_; }

  // The graph client, for callers that search what `query` does not (episodes).
  const std::shared_ptr<graphiti::Graphiti>& _graphiti() const noexcept { return graphiti_; }

  // The facts holding a word of `query`, best BM25 score over their text first, at most
  // `num_results`, within `group_ids` (every group when none; the store's `index_name` is not
  // applied by itself). Errors of the client (ValueError for a negative count) reach the caller.
  virtual zorv_host::Task<std::vector<graphiti::EntityEdge>> query(
      std::string query, std::int64_t num_results = DEFAULT_TOP_K,
      std::optional<std::vector<std::string>> group_ids = std::nullopt);

 private:
  std::shared_ptr<graphiti::Graphiti> graphiti_;
  std::string index_name_;
};

}  // namespace zorv_datastore::graph_data_store
