#include "zorv_datastore/data_store/in_memory_data_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "zorv_datastore/constants.hpp"
#include "zorv_datastore/core/filters/evaluate.hpp"
#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

namespace zorv_datastore::data_store {

namespace {

using core::filters::FilterNode;
using core::filters::QueryOptions;
using zorv_core::schema::Chunk;
using zorv_host::Kwargs;
using zorv_host::Task;

// The dot product of two float arrays, four lanes at a time with four independent accumulators so
// that the scan is limited by memory bandwidth rather than by the add latency.
float dot(const float* a, const float* b, std::size_t n) {
  using v4 = float __attribute__((vector_size(16)));
  v4 acc0{}, acc1{}, acc2{}, acc3{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v4 a0, a1, a2, a3, b0, b1, b2, b3;
    std::memcpy(&a0, a + i, sizeof(v4));
    std::memcpy(&a1, a + i + 4, sizeof(v4));
    std::memcpy(&a2, a + i + 8, sizeof(v4));
    std::memcpy(&a3, a + i + 12, sizeof(v4));
    std::memcpy(&b0, b + i, sizeof(v4));
    std::memcpy(&b1, b + i + 4, sizeof(v4));
    std::memcpy(&b2, b + i + 8, sizeof(v4));
    std::memcpy(&b3, b + i + 12, sizeof(v4));
    acc0 += a0 * b0;
    acc1 += a1 * b1;
    acc2 += a2 * b2;
    acc3 += a3 * b3;
  }
  v4 acc = (acc0 + acc1) + (acc2 + acc3);
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Scales `v` to unit length; a zero vector stays zero. ValueError for a non-finite component.
void normalise(std::vector<float>& v) {
  double norm = 0.0;
  for (float x : v) {
    if (!std::isfinite(x)) throw zorv_host::ValueError("embedding contains a non-finite value");
    norm += static_cast<double>(x) * x;
  }
  if (norm <= 0.0) return;
  norm = std::sqrt(norm);
  for (float& x : v) x = static_cast<float>(x / norm);
}

// Ranking order: higher score first, then earlier row.
bool better(const std::pair<std::size_t, double>& a, const std::pair<std::size_t, double>& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

// Keeps the best `limit` (row, score) pairs offered, in a heap whose top is the worst kept.
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) { heap_.reserve(limit); }

  void offer(std::size_t row, double score) {
    std::pair<std::size_t, double> item{row, score};
    if (heap_.size() < limit_) {
      heap_.push_back(item);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (limit_ > 0 && better(item, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = item;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  std::vector<std::pair<std::size_t, double>> take_sorted() {
    std::sort(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<std::pair<std::size_t, double>> heap_;
};

}  // namespace

// The parsed keywords of one `retrieve` call.
struct InMemoryDataStore::Request {
  std::optional<std::string> query;
  std::shared_ptr<const FilterNode> filter;
  std::optional<std::int64_t> limit;
};

class InMemoryDataStore::Capability : public RetrievalCapability {
 public:
  Capability(InMemoryDataStore* store, CapabilityType type) : store_(store), type_(type) {}
  Task<std::vector<ChunkPtr>> retrieve(Kwargs kwargs) override {
    return store_->retrieve(type_, std::move(kwargs));
  }

 private:
  InMemoryDataStore* store_;
  CapabilityType type_;
};

InMemoryDataStore::InMemoryDataStore(std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> em_invoker,
                                     Options options)
    : em_invoker_(std::move(em_invoker)), options_(std::move(options)) {
  if (!em_invoker_) throw zorv_host::ValueError("`em_invoker` must not be None");
  if (!(options_.vector_weight >= 0.0) || !(options_.fulltext_weight >= 0.0) ||
      options_.vector_weight + options_.fulltext_weight <= 0.0) {
    throw zorv_host::ValueError("`vector_weight` and `fulltext_weight` must be non-negative and not both 0");
  }
  if (!(options_.rank_constant >= 0.0)) throw zorv_host::ValueError("`rank_constant` must be non-negative");
  if (!(options_.bm25_k1 >= 0.0)) throw zorv_host::ValueError("`bm25_k1` must be non-negative");
  if (!(options_.bm25_b >= 0.0 && options_.bm25_b <= 1.0)) {
    throw zorv_host::ValueError("`bm25_b` must be between 0 and 1");
  }
  for (auto type : options_.capabilities) register_capability(type, std::make_shared<Capability>(this, type));
}

Task<void> InMemoryDataStore::add_chunks(std::vector<ChunkPtr> chunks) {
  // Copies taken before the embedding call, so that what is stored is what was embedded.
  std::vector<Chunk> copies;
  std::vector<std::string> texts;
  copies.reserve(chunks.size());
  texts.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    if (!chunk) throw zorv_host::TypeError("add_chunks() expects Chunk objects, got NoneType");
    copies.emplace_back(chunk->id, chunk->content, chunk->metadata);
    texts.push_back(chunk->content);
  }
  if (copies.empty()) co_return;

  auto embeddings = co_await em_invoker_->invoke(std::move(texts));
  if (embeddings.size() != copies.size()) {
    throw zorv_host::RuntimeError(em_invoker_->type_name() + " returned " +
                                  std::to_string(embeddings.size()) + " embeddings for " +
                                  std::to_string(copies.size()) + " texts");
  }
  // Everything is checked before the first row changes, and nothing below suspends, so a failed
  // call stores nothing and concurrent searches never see half an update.
  std::size_t dimension = dimension_ ? dimension_ : embeddings.front().size();
  if (dimension == 0) throw zorv_host::ValueError("embeddings must not be empty");
  for (auto& embedding : embeddings) {
    if (embedding.size() != dimension) {
      throw zorv_host::ValueError("embedding dimension mismatch: expected " + std::to_string(dimension) +
                                  ", got " + std::to_string(embedding.size()));
    }
    normalise(embedding);
  }
  dimension_ = dimension;
  std::size_t needed = matrix_.size() + copies.size() * dimension;
  if (needed > matrix_.capacity()) matrix_.reserve(std::max(needed, matrix_.capacity() * 2));
  for (std::size_t i = 0; i < copies.size(); ++i) store_row(copies[i], std::move(embeddings[i]));
}

void InMemoryDataStore::store_row(const Chunk& chunk, std::vector<float> embedding) {
  auto found = row_of_id_.find(chunk.id);
  if (found != row_of_id_.end()) {
    std::size_t row = found->second;
    unindex_row(row);
    rows_[row] = chunk;
    std::copy(embedding.begin(), embedding.end(),
              matrix_.begin() + static_cast<std::ptrdiff_t>(row * dimension_));
    index_row(row);
    return;
  }
  std::size_t row = rows_.size();
  rows_.push_back(chunk);
  matrix_.insert(matrix_.end(), embedding.begin(), embedding.end());
  row_of_id_.emplace(chunk.id, row);
  row_terms_.emplace_back();
  row_length_.push_back(0);
  index_row(row);
}

void InMemoryDataStore::index_row(std::size_t row) {
  auto tokens = zorv_inference::em_invoker::word_tokens(rows_[row].content);
  std::unordered_map<std::uint32_t, std::uint32_t> frequency;
  auto& terms = row_terms_[row];
  for (const auto& token : tokens) {
    auto [it, added] = term_ids_.try_emplace(token, static_cast<std::uint32_t>(postings_.size()));
    if (added) postings_.emplace_back();
    if (frequency[it->second]++ == 0) terms.push_back(it->second);
  }
  for (auto term : terms) postings_[term].push_back(Posting{row, frequency[term]});
  row_length_[row] = static_cast<std::uint32_t>(tokens.size());
  total_length_ += tokens.size();
}

void InMemoryDataStore::unindex_row(std::size_t row) {
  for (auto term : row_terms_[row]) {
    auto& list = postings_[term];
    list.erase(std::find_if(list.begin(), list.end(), [row](const Posting& p) { return p.row == row; }));
  }
  row_terms_[row].clear();
  total_length_ -= row_length_[row];
  row_length_[row] = 0;
}

Task<std::vector<ChunkPtr>> InMemoryDataStore::retrieve(CapabilityType type, Kwargs kwargs) {
  Request request;
  for (const auto& [key, value] : kwargs) {
    if (key == "query") {
      if (value.is_str()) {
        request.query = value.as_str();
      } else if (!value.is_none()) {
        throw zorv_host::TypeError("retrieve() argument 'query' must be str or None, not " +
                                   value.type_name());
      }
    } else if (key == "filters") {
      if (value.is<FilterNode>()) {
        request.filter = value.as<FilterNode>();
      } else if (!value.is_none()) {
        throw zorv_host::TypeError(
            "retrieve() argument 'filters' must be FilterClause, QueryFilter or None, not " +
            value.type_name());
      }
    } else if (key == "options") {
      if (value.is<QueryOptions>()) {
        request.limit = value.as<QueryOptions>()->limit;
        if (request.limit && *request.limit < 0) {
          throw zorv_host::ValueError("`limit` must be greater than or equal to 0");
        }
      } else if (!value.is_none()) {
        throw zorv_host::TypeError("retrieve() argument 'options' must be QueryOptions or None, not " +
                                   value.type_name());
      }
    } else {
      throw zorv_host::TypeError("retrieve() got an unexpected keyword argument '" + key + "'");
    }
  }

  if (!request.query) co_return filter_only(request);
  auto limit = static_cast<std::size_t>(request.limit.value_or(DEFAULT_TOP_K));
  if (limit == 0 || rows_.empty()) co_return std::vector<ChunkPtr>{};
  switch (type) {
    case CapabilityType::VECTOR: {
      auto embedding = co_await embed_query(*request.query);
      co_return to_chunks(vector_ranking(embedding, request, limit));
    }
    case CapabilityType::FULLTEXT:
      co_return to_chunks(fulltext_ranking(*request.query, request, limit));
    case CapabilityType::HYBRID: {
      auto embedding = co_await embed_query(*request.query);
      co_return to_chunks(hybrid_ranking(embedding, *request.query, request, limit));
    }
  }
  co_return std::vector<ChunkPtr>{};
}

Task<std::vector<float>> InMemoryDataStore::embed_query(const std::string& query) {
  auto embedding = co_await em_invoker_->invoke(query);
  // Checked after the call: rows may have been added while it ran.
  if (dimension_ != 0 && embedding.size() != dimension_) {
    throw zorv_host::ValueError("query embedding dimension mismatch: expected " + std::to_string(dimension_) +
                                ", got " + std::to_string(embedding.size()));
  }
  normalise(embedding);
  co_return embedding;
}

bool InMemoryDataStore::row_matches(std::size_t row, const Request& request) const {
  return !request.filter || core::filters::matches(*request.filter, rows_[row]);
}

InMemoryDataStore::Ranking InMemoryDataStore::vector_ranking(const std::vector<float>& query,
                                                             const Request& request,
                                                             std::size_t limit) const {
  if (rows_.empty() || query.size() != dimension_) return {};
  TopK top(std::min(limit, rows_.size()));
  const float* row_data = matrix_.data();
  for (std::size_t row = 0; row < rows_.size(); ++row, row_data += dimension_) {
    if (!row_matches(row, request)) continue;
    top.offer(row, dot(query.data(), row_data, dimension_));
  }
  return top.take_sorted();
}

InMemoryDataStore::Ranking InMemoryDataStore::fulltext_ranking(const std::string& query,
                                                               const Request& request,
                                                               std::size_t limit) const {
  if (rows_.empty() || total_length_ == 0) return {};
  std::vector<std::uint32_t> query_terms;
  for (const auto& token : zorv_inference::em_invoker::word_tokens(query)) {
    auto it = term_ids_.find(token);
    if (it == term_ids_.end()) continue;
    if (std::find(query_terms.begin(), query_terms.end(), it->second) == query_terms.end()) {
      query_terms.push_back(it->second);
    }
  }
  const auto n = static_cast<double>(rows_.size());
  const double average_length = static_cast<double>(total_length_) / n;
  const double k1 = options_.bm25_k1;
  const double b = options_.bm25_b;
  std::vector<double> scores(rows_.size(), 0.0);
  std::vector<char> seen(rows_.size(), 0);
  std::vector<std::size_t> touched;
  for (auto term : query_terms) {
    const auto& list = postings_[term];
    if (list.empty()) continue;
    const auto df = static_cast<double>(list.size());
    const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    for (const auto& posting : list) {
      const double tf = posting.frequency;
      const double length_norm = 1.0 - b + b * row_length_[posting.row] / average_length;
      if (!seen[posting.row]) {
        seen[posting.row] = 1;
        touched.push_back(posting.row);
      }
      scores[posting.row] += idf * tf * (k1 + 1.0) / (tf + k1 * length_norm);
    }
  }
  TopK top(std::min(limit, touched.size()));
  for (auto row : touched) {
    if (scores[row] > 0.0 && row_matches(row, request)) top.offer(row, scores[row]);
  }
  return top.take_sorted();
}

InMemoryDataStore::Ranking InMemoryDataStore::hybrid_ranking(const std::vector<float>& query_embedding,
                                                             const std::string& query, const Request& request,
                                                             std::size_t limit) const {
  limit = std::min(limit, rows_.size());
  const std::size_t candidates = std::max<std::size_t>(limit * 4, 50);
  std::vector<double> fused(rows_.size(), 0.0);
  std::vector<char> seen(rows_.size(), 0);
  std::vector<std::size_t> touched;
  auto add = [&](const Ranking& ranking, double weight) {
    for (std::size_t rank = 1; rank <= ranking.size(); ++rank) {
      std::size_t row = ranking[rank - 1].first;
      if (!seen[row]) {
        seen[row] = 1;
        touched.push_back(row);
      }
      fused[row] += weight / (static_cast<double>(rank) + options_.rank_constant);
    }
  };
  // A ranking of weight 0 contributes nothing, not even its candidates.
  if (options_.vector_weight > 0.0) {
    add(vector_ranking(query_embedding, request, candidates), options_.vector_weight);
  }
  if (options_.fulltext_weight > 0.0)
    add(fulltext_ranking(query, request, candidates), options_.fulltext_weight);
  TopK top(limit);
  for (auto row : touched) top.offer(row, fused[row]);
  return top.take_sorted();
}

std::vector<ChunkPtr> InMemoryDataStore::filter_only(const Request& request) const {
  std::vector<ChunkPtr> out;
  if (auto rows = rows_by_id(request.filter.get())) {
    for (auto row : *rows) {
      if (request.limit && out.size() >= static_cast<std::size_t>(*request.limit)) break;
      const auto& chunk = rows_[row];
      out.push_back(zorv_core::schema::make_chunk(chunk.id, chunk.content, chunk.metadata));
    }
    return out;
  }
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    if (request.limit && out.size() >= static_cast<std::size_t>(*request.limit)) break;
    if (!row_matches(row, request)) continue;
    const auto& chunk = rows_[row];
    out.push_back(zorv_core::schema::make_chunk(chunk.id, chunk.content, chunk.metadata));
  }
  return out;
}

std::optional<std::vector<std::size_t>> InMemoryDataStore::rows_by_id(const FilterNode* filter) const {
  const auto* clause = dynamic_cast<const core::filters::FilterClause*>(filter);
  if (!clause || (clause->key != "id" && clause->key != "_id")) return std::nullopt;
  std::vector<std::size_t> rows;
  // Ids are strings: a value of another kind matches no row, as in the scan.
  auto add = [&](const zorv_host::Value& value) {
    if (!value.is_str()) return;
    if (auto found = row_of_id_.find(value.as_str()); found != row_of_id_.end())
      rows.push_back(found->second);
  };
  if (clause->op == core::filters::FilterOperator::EQ) {
    add(clause->value);
  } else if (clause->op == core::filters::FilterOperator::IN && clause->value.is_list()) {
    for (const auto& value : clause->value.as_list()) add(value);
  } else {
    return std::nullopt;
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::vector<ChunkPtr> InMemoryDataStore::to_chunks(const Ranking& ranking) const {
  std::vector<ChunkPtr> out;
  out.reserve(ranking.size());
  for (const auto& [row, score] : ranking) {
    const auto& chunk = rows_[row];
    out.push_back(zorv_core::schema::make_chunk(chunk.id, chunk.content, chunk.metadata, score));
  }
  return out;
}

}  // namespace zorv_datastore::data_store
