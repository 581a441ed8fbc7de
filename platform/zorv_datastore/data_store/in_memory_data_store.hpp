#pragma once
// An embedded data store that keeps everything in memory: vector search by cosine similarity,
// full-text search by BM25 and hybrid search by weighted reciprocal rank fusion of the two.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_datastore/data_store/base.hpp"
#include "zorv_inference/em_invoker/em_invoker.hpp"

namespace zorv_datastore::core::filters {
class FilterNode;
}  // namespace zorv_datastore::core::filters

namespace zorv_datastore::data_store {

struct InMemoryDataStoreOptions {
  // Weights of the vector and full-text rankings in hybrid search; non-negative, not both 0.
  double vector_weight = 0.5;
  double fulltext_weight = 0.5;
  // The k of reciprocal rank fusion: a chunk at rank r (from 1) adds weight / (r + k). Non-negative.
  double rank_constant = 60.0;
  // BM25 term-frequency saturation (>= 0) and length normalisation (in [0, 1]).
  double bm25_k1 = 1.2;
  double bm25_b = 0.75;
  // The capabilities to register; all three by default.
  std::vector<CapabilityType> capabilities = {CapabilityType::VECTOR, CapabilityType::FULLTEXT,
                                              CapabilityType::HYBRID};
};

// Each capability's `retrieve` takes the keywords "query" (str or None), "filters" (a FilterClause,
// a QueryFilter or None) and "options" (QueryOptions or None), each optional; any other keyword, or
// a value of another type, is a TypeError. The result count is the options' limit, else
// DEFAULT_TOP_K; a limit of 0 gives no result.
//
//  - vector: the chunks most similar to the query's embedding (cosine similarity), score = the
//    similarity;
//  - fulltext: the chunks with a positive BM25 score for the query's word tokens (each distinct
//    query token counted once; document frequencies and lengths over the whole store), score = the
//    BM25 score;
//  - hybrid: both rankings, each of max(limit * 4, 50) candidates, fused by weighted reciprocal
//    rank, score = the fused score.
// Rankings are best first, equal scores in insertion order. Without a query, each capability
// returns the chunks that match the filter in insertion order, without score; with no limit given
// that is every matching chunk, so that look-ups by id return all that was asked for.
//
// Results are new Chunk objects with the stored id, content and metadata and their own score;
// the store keeps its own copies of added chunks. Concurrent calls on one event loop are safe:
// a search runs without suspending once the query is embedded.
class InMemoryDataStore : public BaseDataStore {
 public:
  using Options = InMemoryDataStoreOptions;

  // ValueError for a null invoker or an option out of range.
  explicit InMemoryDataStore(std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> em_invoker,
                             Options options = {});
  InMemoryDataStore(const InMemoryDataStore&) = delete;
  InMemoryDataStore& operator=(const InMemoryDataStore&) = delete;

  std::string type_name() const override { return "InMemoryDataStore"; }

  // Adds chunks, embedding their contents in one batch call of the invoker. A chunk whose id is
  // already stored replaces the stored one in place (keeping its position); within one call the
  // last chunk with an id wins. TypeError for a null chunk; ValueError when an embedding's length
  // differs from the store's; nothing is stored when the call fails.
  zorv_host::Task<void> add_chunks(std::vector<ChunkPtr> chunks);

  std::size_t size() const noexcept { return rows_.size(); }
  // The embedding length, 0 while the store is empty.
  std::size_t dimension() const noexcept { return dimension_; }
  // Bytes held by the embedding matrix.
  std::size_t matrix_bytes() const noexcept { return matrix_.capacity() * sizeof(float); }

 private:
  class Capability;
  struct Request;
  struct Posting {
    std::size_t row;
    std::uint32_t frequency;
  };
  using Ranking = std::vector<std::pair<std::size_t, double>>;  // (row, score), best first

  void store_row(const zorv_core::schema::Chunk& chunk, std::vector<float> embedding);
  void index_row(std::size_t row);
  void unindex_row(std::size_t row);

  zorv_host::Task<std::vector<ChunkPtr>> retrieve(CapabilityType type, zorv_host::Kwargs kwargs);
  zorv_host::Task<std::vector<float>> embed_query(const std::string& query);
  Ranking vector_ranking(const std::vector<float>& query, const Request& request, std::size_t limit) const;
  Ranking fulltext_ranking(const std::string& query, const Request& request, std::size_t limit) const;
  Ranking hybrid_ranking(const std::vector<float>& query_embedding, const std::string& query,
                         const Request& request, std::size_t limit) const;
  std::vector<ChunkPtr> filter_only(const Request& request) const;
  // The rows, in insertion order, that a filter on the id alone (eq or in_ on "id" or "_id")
  // selects, read from the id index; none for any other filter.
  std::optional<std::vector<std::size_t>> rows_by_id(const core::filters::FilterNode* filter) const;
  bool row_matches(std::size_t row, const Request& request) const;
  std::vector<ChunkPtr> to_chunks(const Ranking& ranking) const;

  std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> em_invoker_;
  Options options_;

  std::vector<zorv_core::schema::Chunk> rows_;  // insertion order
  std::unordered_map<std::string, std::size_t> row_of_id_;
  std::size_t dimension_ = 0;
  std::vector<float> matrix_;  // rows_.size() x dimension_, row-major, each row L2-normalised

  // Full-text index: tokens are interned; each row remembers its distinct tokens so that a
  // replaced row can be taken out of the posting lists.
  std::unordered_map<std::string, std::uint32_t> term_ids_;
  std::vector<std::vector<Posting>> postings_;         // term id -> rows holding it
  std::vector<std::vector<std::uint32_t>> row_terms_;  // row -> distinct term ids
  std::vector<std::uint32_t> row_length_;              // row -> token count
  std::size_t total_length_ = 0;
};

}  // namespace zorv_datastore::data_store
