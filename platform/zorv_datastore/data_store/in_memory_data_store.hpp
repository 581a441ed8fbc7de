#pragma once
// An embedded data store that keeps everything in memory: vector search by cosine similarity,
// full-text search by BM25 and hybrid search by weighted reciprocal rank fusion of the two.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_datastore/data_store/base.hpp"
#include "zorv_datastore/data_store/string_index.hpp"
#include "zorv_datastore/data_store/vector_scan.hpp"
#include "zorv_inference/em_invoker/em_invoker.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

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
// The vector capability's `retrieve_batch` scores up to eight queries in one pass over the rows;
// its results equal those of one `retrieve` per query, and it embeds each query by the invoker's
// single form, as `retrieve` does (the calls run together; the first failure is raised).
//
// Results are new Chunk objects with the stored id, content and metadata and their own score;
// the store keeps its own copies of added chunks. Concurrent calls on one event loop are safe:
// a search runs without suspending once the query is embedded, and sees the store as it was before
// or after an `add_chunks`, never half-way.
//
// REQUIRES: the store outlives every call on it and on its capabilities.
class InMemoryDataStore : public BaseDataStore {
 public:
  using Options = InMemoryDataStoreOptions;

  // ValueError for a null invoker or an option out of range (negative or not finite).
  explicit InMemoryDataStore(std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> em_invoker,
                             Options options = {});
  InMemoryDataStore(const InMemoryDataStore&) = delete;
  InMemoryDataStore& operator=(const InMemoryDataStore&) = delete;
  ~InMemoryDataStore() override;

  std::string type_name() const override { return "InMemoryDataStore"; }

  // Adds chunks, embedding their contents in one batch call of the invoker. A chunk whose id is
  // already stored replaces the stored one in place (keeping its position); within one call the
  // last chunk with an id wins, and of two calls the one started later wins. TypeError for a null
  // chunk; ValueError when an embedding's length differs from the store's; nothing is stored when
  // the call fails or is cancelled. The work is done in slices between which the event loop runs
  // other tasks; the chunks become visible to searches all at once.
  zorv_host::Task<void> add_chunks(std::vector<ChunkPtr> chunks);

  std::size_t size() const noexcept { return rows_.size(); }
  // The embedding length, 0 while the store is empty.
  std::size_t dimension() const noexcept { return rows_.empty() ? 0 : matrix_.dimension(); }
  // Bytes held by the embedding matrix.
  std::size_t matrix_bytes() const noexcept { return matrix_.capacity_bytes(); }

 private:
  class Capability;
  struct Request;
  struct Staged;
  struct Posting {
    std::uint32_t row;
    std::uint32_t frequency;
  };
  // The rows holding a term. Rows that use it once, the common case, are kept apart, four bytes
  // each; a search adds a term's rows in list order, once then repeated.
  struct Postings {
    std::vector<std::uint32_t> once;
    std::vector<Posting> repeated;
    std::size_t size() const noexcept { return once.size() + repeated.size(); }
  };
  using Ranking = std::vector<std::pair<std::size_t, double>>;  // (row, score), best first

  static Request parse_request(const zorv_host::Kwargs& kwargs);
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(CapabilityType type, zorv_host::Kwargs kwargs);
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve_vector_batch(std::vector<std::string> queries,
                                                                            zorv_host::Kwargs kwargs);
  zorv_host::Task<std::vector<float>> embed_query(const std::string& query);
  // ValueError when an invoker's query vector does not fit the stored rows; normalises it.
  void prepare_query_embedding(std::vector<float>& embedding) const;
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

  zorv_host::Task<void> stage(Staged& staged);
  void commit(Staged& staged);
  void unindex_row(std::size_t row);

  std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> em_invoker_;
  // The invoker when it is exactly a HashingEMInvoker: its embeddings are computed here from the
  // words that the full-text index splits anyway, and come normalised.
  const zorv_inference::em_invoker::HashingEMInvoker* hashing_ = nullptr;
  Options options_;
  zorv_host::AsyncLock add_lock_;  // one add_chunks at a time, in call order

  std::vector<zorv_core::schema::Chunk> rows_;  // insertion order
  StringIndex row_index_;                       // id -> row
  vector_scan::RowMatrix matrix_;  // row i holds the L2-normalised embedding of rows_[i]

  // Full-text index: tokens are interned as term ids, their text kept back to back; a replaced
  // row's terms are found by splitting its old content again.
  StringIndex term_index_;                        // term text -> term id
  std::string term_bytes_;                        // the terms' text, back to back
  std::vector<std::size_t> term_starts_;          // term id -> start in term_bytes_, plus the end
  std::vector<Postings> postings_;                // term id -> rows holding it
  std::vector<std::uint32_t> row_length_;         // row -> token count
  std::size_t total_length_ = 0;

  std::string_view row_id(std::uint32_t row) const noexcept { return rows_[row].id; }
  std::string_view term(std::uint32_t id) const noexcept {
    return std::string_view(term_bytes_).substr(term_starts_[id], term_starts_[id + 1] - term_starts_[id]);
  }
  std::optional<std::uint32_t> find_term(std::string_view token) const;
  std::optional<std::size_t> find_row(std::string_view id) const;

  // Search scratch, reused from query to query (searches do not suspend while they use it).
  mutable std::vector<double> scores_;  // row -> score, zero between queries
  // BM25's length normalisation depends on a row's token count alone: kept per count, for the
  // counts up to the longest row (at most kNormTable of them), rebuilt when the average changes.
  struct LengthNorm {
    double norm;  // k1 * (1 - b + b * length / average length)
    double once;  // 1 / (1 + norm): the saturation of a term used once
  };
  mutable std::vector<LengthNorm> norm_by_length_;
  mutable double norm_average_ = -1.0;
  std::uint32_t longest_row_ = 0;  // the most tokens any row has held
  mutable std::vector<std::uint32_t> query_terms_;
  mutable zorv_inference::em_invoker::WordSplitter query_splitter_;
  mutable std::vector<std::uint32_t> term_stamp_;  // term id -> the last query that named it
  mutable std::uint32_t query_stamp_ = 0;
};

}  // namespace zorv_datastore::data_store
