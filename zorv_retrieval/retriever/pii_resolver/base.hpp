#pragma once
// The PII resolver contract: replace the caller's PII entities in a query by their tokens, and
// restore the entities in a retrieved chunk from the token map the chunk carries.

#include <string>
#include <utility>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::retriever::pii_resolver {

using zorv_core::schema::ChunkPtr;

// The query-side map: entity to token, in the caller's order (entities of equal length are
// replaced in this order, and listed in it).
using PIIMap = std::vector<std::pair<std::string, std::string>>;

struct AnonymizationResult {
  std::string anonymized_query;           // entities replaced by tokens, or the query as given when masked
  std::vector<std::string> pii_entities;  // the map's entities, in map order
  friend bool operator==(const AnonymizationResult&, const AnonymizationResult&) = default;
};

// REQUIRES: a resolver outlives the calls made on it; it may serve concurrent retrievals.
class BasePIIResolver : public zorv_host::Object {
 public:
  // The query with the map's entities replaced by their tokens (unchanged when `is_masked`),
  // together with the map's entities. The base's own body raises NotImplementedError.
  virtual zorv_host::Task<AnonymizationResult> process_query(std::string query, PIIMap pii_map,
                                                             bool is_masked = false) = 0;
  // The chunk with its tokens replaced by their entities. The base's own body raises
  // NotImplementedError.
  virtual zorv_host::Task<ChunkPtr> deanonymize_chunk(ChunkPtr chunk) = 0;
};

}  // namespace zorv_retrieval::retriever::pii_resolver
