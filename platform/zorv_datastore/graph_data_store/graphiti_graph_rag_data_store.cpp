/*
 * Answers fact searches by forwarding them to a shared Graphiti client. The constructor rejects a
 * null client. `index_name_` is only stored and is never used to narrow a search.
 */
#include "zorv_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"

#include "graphiti/graphiti.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_datastore::graph_data_store {

GraphitiGraphRAGDataStore::GraphitiGraphRAGDataStore(std::shared_ptr<graphiti::Graphiti> graphiti,
                                                     std::string index_name)
    : graphiti_(std::move(graphiti)), index_name_(std::move(index_name)) {
  if (!graphiti_) throw zorv_host::TypeError("`graphiti` must be a Graphiti client, got NoneType");
}

zorv_host::Task<std::vector<graphiti::EntityEdge>> GraphitiGraphRAGDataStore::query(
    std::string query, std::int64_t num_results, std::optional<std::vector<std::string>> group_ids) {
  // The caller's group ids pass through unchanged, and an empty optional searches every group.
  return graphiti_->search(std::move(query), std::move(group_ids), num_results);
}

}  // namespace zorv_datastore::graph_data_store
