/*
 * Provides in-memory graph and vector stores whose coroutines answer at once from plain
 * containers. Both stores rank embeddings with the same cosine and nearest helpers, so for the
 * same data a vector store and a graph store with vector queries enabled give the same order.
 * MemoryGraphStore is filled with add and relate before use. get_rel_map walks relations
 * breadth-first from the given nodes. Each overriding call appends its name to `calls`, so tests
 * can check which store methods ran and in what order.
 */
#pragma once
// In-memory graph and vector stores for tests: a small graph held in vectors, cosine search over
// node embeddings, a scripted answer to structured queries, and a record of every call.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "llama_index/graph_stores.hpp"
#include "llama_index/vector_stores.hpp"

namespace llama_index::testing {

// Only the shared prefix of the two vectors counts, so trailing components of the longer one are
// ignored. A zero norm yields 0.0 instead of dividing by zero. Example: {1,0} and {1,1} give
// 1/sqrt(2), about 0.707.
inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return na == 0 || nb == 0 ? 0.0 : dot / std::sqrt(na * nb);
}

// The ids of `embeddings` nearest to `query`, best first, at most `k`.
inline std::vector<std::pair<std::string, double>> nearest(
    const std::map<std::string, std::vector<float>>& embeddings, const std::vector<float>& query,
    std::size_t k) {
  std::vector<std::pair<std::string, double>> scored;
  for (const auto& [id, embedding] : embeddings) scored.emplace_back(id, cosine(embedding, query));
  // std::map yields ids in sorted order and the stable sort preserves it among ties, so equal
  // scores are ordered by id. A `k` of 0 gives an empty result.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (scored.size() > k) scored.resize(k);
  return scored;
}

class MemoryGraphStore : public PropertyGraphStore {
 public:
  // The flag only changes what supports_vector_queries reports; vector_query answers either way.
  explicit MemoryGraphStore(bool vector_queries = false) : vector_queries_(vector_queries) {}

  std::string type_name() const override { return "MemoryGraphStore"; }
  bool supports_vector_queries() const override { return vector_queries_; }

  void add(EntityNode node, std::vector<float> embedding = {}) {
    // A node added without an embedding can be fetched but is never found by vector_query.
    if (!embedding.empty()) embeddings_[node.id()] = std::move(embedding);
    nodes_.push_back(std::move(node));
  }
  // Adds the relation and, when missing, its two ends.
  void relate(const std::string& source, const std::string& label, const std::string& target) {
    for (const auto& id : {source, target}) {
      // Missing ends are created without embeddings.
      if (!find(id)) add(EntityNode{id});
    }
    relations_.push_back(Relation{label, source, target});
  }

  zorv_host::Task<std::vector<EntityNode>> get(std::vector<std::string> ids) override {
    calls.push_back("get");
    std::vector<EntityNode> found;
    // Results follow the store's insertion order, not the order of `ids`. Unknown ids are skipped,
    // and a repeated id does not repeat a node.
    for (const auto& node : nodes_) {
      if (std::find(ids.begin(), ids.end(), node.id()) != ids.end()) found.push_back(node);
    }
    co_return found;
  }

  zorv_host::Task<std::vector<Triplet>> get_rel_map(std::vector<EntityNode> nodes, std::size_t depth,
                                                    std::size_t limit) override {
    calls.push_back("get_rel_map");
    std::set<std::string> frontier;
    for (const auto& node : nodes) frontier.insert(node.id());
    std::set<std::string> expanded;
    std::vector<Triplet> triplets;
    for (std::size_t hop = 0; hop < depth && !frontier.empty(); ++hop) {
      std::set<std::string> next;
      for (const auto& relation : relations_) {
        // A relation qualifies when either end is on the frontier, so relations are followed in
        // both directions.
        if (!frontier.count(relation.source_id) && !frontier.count(relation.target_id)) continue;
        // Dereferencing is sound because relate creates both ends before storing a relation.
        Triplet triplet{*find(relation.source_id), relation, *find(relation.target_id)};
        // A relation between two frontier nodes, or one met again on a later hop, is emitted only
        // once.
        if (std::find(triplets.begin(), triplets.end(), triplet) != triplets.end()) continue;
        // Checked before the push, so at most `limit` triplets are returned, and a limit of 0
        // returns none.
        if (triplets.size() == limit) co_return triplets;
        triplets.push_back(triplet);
        // (Two statements: a braced list of temporaries inside a coroutine is miscompiled by g++ 12.)
        if (!frontier.count(relation.source_id) && !expanded.count(relation.source_id))
          next.insert(relation.source_id);
        // Example with A-KNOWS-B and B-KNOWS-C: depth 1 from A gives only A-B, while depth 2 adds
        // B-C.
        if (!frontier.count(relation.target_id) && !expanded.count(relation.target_id))
          next.insert(relation.target_id);
      }
      // Ids already expanded never re-enter the frontier, which ends walks around cycles.
      expanded.insert(frontier.begin(), frontier.end());
      frontier = std::move(next);
    }
    co_return triplets;
  }

  zorv_host::Task<ScoredNodes> vector_query(VectorStoreQuery query) override {
    calls.push_back("vector_query");
    ScoredNodes result;
    const auto found = nearest(embeddings_, query.query_embedding, query.similarity_top_k);
    for (const auto& [id, score] : found) {
      // Every embedded id comes from add, so find succeeds here.
      result.first.push_back(*find(id));
      result.second.push_back(score);
    }
    co_return result;
  }

  // The query is recorded, and both arguments are otherwise ignored: every call answers the same
  // `structured_rows`.
  zorv_host::Task<zorv_host::Json> structured_query(std::string query, zorv_host::Json) override {
    calls.push_back("structured_query");
    structured_queries.push_back(std::move(query));
    co_return structured_rows;
  }

  zorv_host::Task<std::string> get_schema_str() override {
    calls.push_back("get_schema_str");
    co_return schema;
  }

  // What structured queries answer, and the schema text.
  zorv_host::Json structured_rows = zorv_host::Json::array();
  std::string schema = "Node properties:\n- Person: name\nRelationships:\n(:Person)-[:KNOWS]->(:Person)";
  // Every call by name, and the structured queries received, in call order.
  std::vector<std::string> calls;
  std::vector<std::string> structured_queries;

 private:
  // A linear scan; if an id was added twice, the first node wins.
  const EntityNode* find(const std::string& id) const {
    for (const auto& node : nodes_) {
      if (node.id() == id) return &node;
    }
    return nullptr;
  }

  bool vector_queries_;
  std::vector<EntityNode> nodes_;
  std::vector<Relation> relations_;
  std::map<std::string, std::vector<float>> embeddings_;
};

class MemoryVectorStore : public BasePydanticVectorStore {
 public:
  std::string type_name() const override { return "MemoryVectorStore"; }

  void add(std::string id, std::vector<float> embedding) {
    embeddings_[std::move(id)] = std::move(embedding);
  }

  zorv_host::Task<VectorStoreQueryResult> aquery(VectorStoreQuery query) override {
    ++queries;
    VectorStoreQueryResult result;
    const auto found = nearest(embeddings_, query.query_embedding, query.similarity_top_k);
    for (const auto& [id, score] : found) {
      result.ids.push_back(id);
      result.similarities.push_back(score);
    }
    co_return result;
  }

  int queries = 0;

 private:
  std::map<std::string, std::vector<float>> embeddings_;
};

}  // namespace llama_index::testing
