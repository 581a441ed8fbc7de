#pragma once
// The property-graph store interface: entity nodes joined by typed relations, read by id, by
// neighbourhood, by embedding, by a structured (Cypher) query, and described by a schema text.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "llama_index/vector_stores.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace llama_index {

// An entity of the graph. Its id is its name.
struct EntityNode {
  std::string name;
  std::string label = "entity";
  zorv_host::Json properties = zorv_host::Json::object();

  const std::string& id() const noexcept { return name; }
  friend bool operator==(const EntityNode&, const EntityNode&) = default;
};

// A typed, directed relation between two nodes, named by their ids.
struct Relation {
  std::string label;
  std::string source_id;
  std::string target_id;
  zorv_host::Json properties = zorv_host::Json::object();

  friend bool operator==(const Relation&, const Relation&) = default;
};

struct Triplet {
  EntityNode source;
  Relation relation;
  EntityNode target;

  friend bool operator==(const Triplet&, const Triplet&) = default;
};

// "<source id> -> <relation label> -> <target id>".
std::string to_string(const Triplet& triplet);

// Nodes with the similarity of each to a query embedding (the two lists have the same length).
using ScoredNodes = std::pair<std::vector<EntityNode>, std::vector<double>>;

// REQUIRES: a store outlives every call started on it.
class PropertyGraphStore : public zorv_host::Object {
 public:
  // Whether `vector_query` can answer: the store holds node embeddings it can search.
  virtual bool supports_vector_queries() const { return false; }

  // The nodes whose ids are among `ids`, in the store's order; unknown ids are skipped.
  virtual zorv_host::Task<std::vector<EntityNode>> get(std::vector<std::string> ids) = 0;
  // The relations around `nodes`, up to `depth` hops away and at most `limit` of them, each once.
  virtual zorv_host::Task<std::vector<Triplet>> get_rel_map(std::vector<EntityNode> nodes,
                                                            std::size_t depth = 2,
                                                            std::size_t limit = 30) = 0;
  // The nodes closest to `query.query_embedding`, best first. NotImplementedError by default.
  virtual zorv_host::Task<ScoredNodes> vector_query(VectorStoreQuery query);
  // Runs a read-only structured query with `param_map` as its parameters; the rows as a JSON list
  // of objects keyed by column name.
  virtual zorv_host::Task<zorv_host::Json> structured_query(
      std::string query, zorv_host::Json param_map = zorv_host::Json::object()) = 0;
  // The node labels with their properties and the relation patterns, as a text for a model.
  virtual zorv_host::Task<std::string> get_schema_str() = 0;
};

using PropertyGraphStorePtr = std::shared_ptr<PropertyGraphStore>;

}  // namespace llama_index
