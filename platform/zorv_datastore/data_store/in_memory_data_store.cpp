#include "zorv_datastore/data_store/in_memory_data_store.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <optional>
#include <typeinfo>
#include <unordered_set>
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
using zorv_inference::em_invoker::WordSplitter;

// Scales `v` to unit length; a zero vector stays zero, a unit vector is left as it is.
// ValueError for a non-finite component.
void normalise(float* v, std::size_t n) {
  double norm = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) throw zorv_host::ValueError("embedding contains a non-finite value");
    norm += static_cast<double>(v[i]) * v[i];
  }
  if (norm <= 0.0 || norm == 1.0) return;
  norm = std::sqrt(norm);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(v[i] / norm);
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

  // Most offers of a long scan lose to the worst item kept: they return after one comparison.
  [[gnu::always_inline]] void offer(std::size_t row, double score) {
    if (heap_.size() == limit_ && !(score >= worst_)) return;
    insert(row, score);
  }

  std::vector<std::pair<std::size_t, double>> take_sorted() {
    std::sort(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  [[gnu::noinline]] void insert(std::size_t row, double score) {
    std::pair<std::size_t, double> item{row, score};
    if (heap_.size() < limit_) {
      heap_.push_back(item);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (limit_ > 0 && better(item, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = item;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
    if (!heap_.empty()) worst_ = heap_.front().second;
  }

  std::size_t limit_;
  double worst_ = 0.0;  // the score of the worst item kept, once the heap is full
  std::vector<std::pair<std::size_t, double>> heap_;
};

// Hands the event loop a turn once a slice of work has run for a while, so that long loops keep
// deadlines, cancellation and other tasks prompt.
class Slicer {
 public:
  bool due() {
    if (++steps_ % 16 != 0) return false;
    return std::chrono::steady_clock::now() - started_ >= kSlice;
  }
  Task<void> yield() {
    co_await zorv_host::sleep(zorv_host::Duration::zero());
    started_ = std::chrono::steady_clock::now();
  }

 private:
  static constexpr auto kSlice = std::chrono::milliseconds(2);
  std::size_t steps_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

constexpr std::size_t kQueriesPerPass = 8;

// One text's embedding by the invoker's single form. It owns what it uses: as one of a batch's
// calls it may outlive the batch (when another call fails first).
Task<std::vector<float>> invoke_single(std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> invoker,
                                       std::string text) {
  co_return co_await invoker->invoke(std::move(text));
}
// Rows of up to this many tokens get their BM25 length norm from a table.
constexpr std::size_t kNormTable = std::size_t{1} << 16;

}  // namespace

// The parsed keywords of one `retrieve` call.
struct InMemoryDataStore::Request {
  std::optional<std::string> query;
  std::shared_ptr<const FilterNode> filter;
  std::optional<std::int64_t> limit;
};

// What one `add_chunks` call prepares before anything of the store changes: one entry per distinct
// id (at the position of its first chunk, with its last chunk's contents), each with its words'
// (term id, frequency) pairs. Entry i's embedding waits in matrix row `first_row + i`, past the
// rows that searches see.
struct InMemoryDataStore::Staged {
  std::vector<Chunk> chunks;
  std::size_t first_row = 0;
  struct TermCount {
    std::uint32_t term;
    std::uint32_t frequency;
  };
  std::vector<TermCount> terms;        // entry after entry
  std::vector<std::size_t> term_ends;  // entry -> end of its run in `terms`
  std::vector<std::uint32_t> lengths;  // entry -> token count
};

class InMemoryDataStore::Capability : public RetrievalCapability {
 public:
  Capability(InMemoryDataStore* store, CapabilityType type) : store_(store), type_(type) {}
  Task<std::vector<ChunkPtr>> retrieve(Kwargs kwargs) override {
    return store_->retrieve(type_, std::move(kwargs));
  }
  Task<std::vector<std::vector<ChunkPtr>>> retrieve_batch(std::vector<std::string> queries,
                                                          Kwargs kwargs) override {
    if (type_ == CapabilityType::VECTOR) return store_->retrieve_vector_batch(std::move(queries), std::move(kwargs));
    return RetrievalCapability::retrieve_batch(std::move(queries), std::move(kwargs));
  }
  bool answers_batches_together() const noexcept override { return type_ == CapabilityType::VECTOR; }

 private:
  InMemoryDataStore* store_;
  CapabilityType type_;
};

InMemoryDataStore::InMemoryDataStore(std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> em_invoker,
                                     Options options)
    : em_invoker_(std::move(em_invoker)), options_(std::move(options)) {
  if (!em_invoker_) throw zorv_host::ValueError("`em_invoker` must not be None");
  // Each number must be finite: an infinite weight or constant makes every fused score infinite or
  // NaN, and an infinite k1 makes every BM25 score NaN.
  auto finite_at_least_zero = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!finite_at_least_zero(options_.vector_weight) || !finite_at_least_zero(options_.fulltext_weight) ||
      options_.vector_weight + options_.fulltext_weight <= 0.0) {
    throw zorv_host::ValueError(
        "`vector_weight` and `fulltext_weight` must be finite, non-negative and not both 0");
  }
  if (!finite_at_least_zero(options_.rank_constant)) {
    throw zorv_host::ValueError("`rank_constant` must be finite and non-negative");
  }
  if (!finite_at_least_zero(options_.bm25_k1)) throw zorv_host::ValueError("`bm25_k1` must be finite and non-negative");
  if (!(options_.bm25_b >= 0.0 && options_.bm25_b <= 1.0)) {
    throw zorv_host::ValueError("`bm25_b` must be between 0 and 1");
  }
  const auto& invoker = *em_invoker_;
  if (typeid(invoker) == typeid(zorv_inference::em_invoker::HashingEMInvoker)) {
    hashing_ = static_cast<const zorv_inference::em_invoker::HashingEMInvoker*>(em_invoker_.get());
  }
  term_starts_.push_back(0);
  for (auto type : options_.capabilities) register_capability(type, std::make_shared<Capability>(this, type));
}

std::optional<std::uint32_t> InMemoryDataStore::find_term(std::string_view token) const {
  return term_index_.find(token, StringIndex::hash(token), [this](std::uint32_t id) { return term(id); });
}

std::optional<std::size_t> InMemoryDataStore::find_row(std::string_view id) const {
  if (auto row = row_index_.find(id, StringIndex::hash(id), [this](std::uint32_t r) { return row_id(r); })) return *row;
  return std::nullopt;
}

InMemoryDataStore::~InMemoryDataStore() = default;

Task<void> InMemoryDataStore::add_chunks(std::vector<ChunkPtr> chunks) {
  for (const auto& chunk : chunks) {
    if (!chunk) throw zorv_host::TypeError("add_chunks() expects Chunk objects, got NoneType");
  }
  if (chunks.empty()) co_return;
  // Calls take turns in the order they started, so the later call's chunks are the ones kept.
  // Searches do not wait: they see the rows committed so far.
  auto turn = co_await add_lock_.scoped();

  Staged staged;
  {
    StringIndex entry_of_id;
    entry_of_id.reserve(chunks.size());
    std::vector<const Chunk*> sources;
    sources.reserve(chunks.size());
    auto id_of = [&sources](std::uint32_t entry) -> std::string_view { return sources[entry]->id; };
    for (const auto& chunk : chunks) {
      auto [entry, added] =
          entry_of_id.insert(chunk->id, StringIndex::hash(chunk->id), static_cast<std::uint32_t>(sources.size()), id_of);
      if (added) {
        sources.push_back(chunk.get());
      } else {
        sources[entry] = chunk.get();
      }
    }
    // The store's own copies, taken now: what is stored is what was embedded.
    staged.chunks.reserve(sources.size());
    for (const Chunk* source : sources) staged.chunks.emplace_back(source->id, source->content, source->metadata);
  }
  chunks.clear();
  co_await stage(staged);
  commit(staged);
}

Task<void> InMemoryDataStore::stage(Staged& staged) {
  const std::size_t count = staged.chunks.size();
  Slicer slicer;

  // Embeddings computed here arrive in matrix rows that no search reads yet.
  auto make_room = [&](std::size_t dimension) {
    if (dimension == 0) throw zorv_host::ValueError("embeddings must not be empty");
    if (rows_.empty()) {
      matrix_.set_dimension(dimension);
    } else if (dimension != matrix_.dimension()) {
      throw zorv_host::ValueError("embedding dimension mismatch: expected " + std::to_string(matrix_.dimension()) +
                                  ", got " + std::to_string(dimension));
    }
    staged.first_row = rows_.size();
    matrix_.reserve(rows_.size() + count);
  };
  if (hashing_) make_room(hashing_->dimension());

  // Words: split once, for the index and (with the hashing embedder) for the embedding. Term ids
  // taken here may stay unused when the call fails; a term without postings matches nothing.
  WordSplitter splitter;
  std::vector<std::uint32_t> ids;
  staged.term_ends.reserve(count);
  staged.lengths.reserve(count);
  {
    // Room for the (term, frequency) pairs of typical prose, about one per five bytes; more grows.
    std::size_t bytes = 0;
    for (const auto& chunk : staged.chunks) bytes += chunk.content.size();
    staged.terms.reserve(bytes / 5 + count);
  }
  auto term_of = [this](std::uint32_t id) { return term(id); };
  for (std::size_t i = 0; i < count; ++i) {
    const auto& tokens = splitter.split(staged.chunks[i].content);
    if (hashing_) {
      hashing_->embed_tokens(tokens, matrix_.row(staged.first_row + i));
    }
    ids.clear();
    for (const auto& token : tokens) {
      auto [id, added] =
          term_index_.insert(token, StringIndex::hash(token), static_cast<std::uint32_t>(postings_.size()), term_of);
      if (added) {
        term_bytes_.append(token);
        term_starts_.push_back(term_bytes_.size());
        postings_.emplace_back();
      }
      ids.push_back(id);
    }
    // Frequencies by sorting the row's term ids: runs of one id are its occurrences.
    std::sort(ids.begin(), ids.end());
    for (std::size_t j = 0; j < ids.size();) {
      std::size_t k = j;
      while (k < ids.size() && ids[k] == ids[j]) ++k;
      staged.terms.push_back({ids[j], static_cast<std::uint32_t>(k - j)});
      j = k;
    }
    staged.term_ends.push_back(staged.terms.size());
    staged.lengths.push_back(static_cast<std::uint32_t>(tokens.size()));
    if (slicer.due()) co_await slicer.yield();
  }
  if (hashing_) co_return;

  std::vector<std::string> texts;
  texts.reserve(count);
  for (const auto& chunk : staged.chunks) texts.push_back(chunk.content);
  auto embeddings = co_await em_invoker_->invoke(std::move(texts));
  if (embeddings.size() != count) {
    throw zorv_host::RuntimeError(em_invoker_->type_name() + " returned " + std::to_string(embeddings.size()) +
                                  " embeddings for " + std::to_string(count) + " texts");
  }
  const std::size_t dimension = rows_.empty() ? embeddings.front().size() : matrix_.dimension();
  for (auto& embedding : embeddings) {
    if (embedding.size() != dimension) {
      throw zorv_host::ValueError("embedding dimension mismatch: expected " + std::to_string(dimension) +
                                  ", got " + std::to_string(embedding.size()));
    }
    normalise(embedding.data(), embedding.size());
  }
  // Nothing suspends from here to the end of the commit.
  make_room(dimension);
  for (std::size_t i = 0; i < count; ++i) {
    std::copy(embeddings[i].begin(), embeddings[i].end(), matrix_.row(staged.first_row + i));
  }
}

void InMemoryDataStore::commit(Staged& staged) {
  // Everything here runs without suspending, so searches see all of the call's chunks or none.
  const std::size_t dimension = matrix_.dimension();
  rows_.reserve(rows_.size() + staged.chunks.size());
  row_length_.reserve(rows_.size() + staged.chunks.size());
  row_index_.reserve(rows_.size() + staged.chunks.size());
  {
    // Each posting list grows once, to its final size.
    std::vector<std::uint32_t> once(postings_.size(), 0);
    std::vector<std::uint32_t> repeated(postings_.size(), 0);
    for (const auto& term_count : staged.terms) ++(term_count.frequency == 1 ? once : repeated)[term_count.term];
    for (std::size_t term = 0; term < postings_.size(); ++term) {
      auto& list = postings_[term];
      if (once[term] > 0) list.once.reserve(list.once.size() + once[term]);
      if (repeated[term] > 0) list.repeated.reserve(list.repeated.size() + repeated[term]);
    }
  }
  auto id_of = [this](std::uint32_t row) { return row_id(row); };
  std::size_t term_begin = 0;
  for (std::size_t i = 0; i < staged.chunks.size(); ++i) {
    const float* embedding = matrix_.row(staged.first_row + i);
    const std::string_view id = staged.chunks[i].id;
    auto [found, added] = row_index_.insert(id, StringIndex::hash(id), static_cast<std::uint32_t>(rows_.size()), id_of);
    const std::size_t row = found;
    if (!added) {
      unindex_row(row);
      rows_[row] = std::move(staged.chunks[i]);
    } else {
      rows_.push_back(std::move(staged.chunks[i]));
      row_length_.push_back(0);
    }
    if (embedding != matrix_.row(row)) std::copy(embedding, embedding + dimension, matrix_.row(row));
    matrix_.set_rows(rows_.size());
    for (std::size_t t = term_begin; t < staged.term_ends[i]; ++t) {
      const auto& [term, frequency] = staged.terms[t];
      if (frequency == 1) {
        postings_[term].once.push_back(static_cast<std::uint32_t>(row));
      } else {
        postings_[term].repeated.push_back(Posting{static_cast<std::uint32_t>(row), frequency});
      }
    }
    term_begin = staged.term_ends[i];
    row_length_[row] = staged.lengths[i];
    total_length_ += staged.lengths[i];
    longest_row_ = std::max(longest_row_, staged.lengths[i]);
  }
}

void InMemoryDataStore::unindex_row(std::size_t row) {
  WordSplitter splitter;
  std::unordered_set<std::uint32_t> terms;
  for (const auto& token : splitter.split(rows_[row].content)) {
    if (auto id = find_term(token)) terms.insert(*id);
  }
  for (auto term : terms) {
    auto& list = postings_[term];
    if (auto once = std::find(list.once.begin(), list.once.end(), row); once != list.once.end()) {
      list.once.erase(once);
    } else if (auto repeated = std::find_if(list.repeated.begin(), list.repeated.end(),
                                            [row](const Posting& p) { return p.row == row; });
               repeated != list.repeated.end()) {
      list.repeated.erase(repeated);
    }
  }
  total_length_ -= row_length_[row];
  row_length_[row] = 0;
}

InMemoryDataStore::Request InMemoryDataStore::parse_request(const Kwargs& kwargs) {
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

  return request;
}

Task<std::vector<ChunkPtr>> InMemoryDataStore::retrieve(CapabilityType type, Kwargs kwargs) {
  const Request request = parse_request(kwargs);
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

Task<std::vector<std::vector<ChunkPtr>>> InMemoryDataStore::retrieve_vector_batch(std::vector<std::string> queries,
                                                                                Kwargs kwargs) {
  if (kwargs.contains("query")) {
    throw zorv_host::TypeError("retrieve_batch() got multiple values for keyword argument 'query'");
  }
  const Request request = parse_request(kwargs);
  const auto limit = static_cast<std::size_t>(request.limit.value_or(DEFAULT_TOP_K));
  std::vector<std::vector<ChunkPtr>> results(queries.size());
  // As single searches: nothing is embedded for no result.
  if (limit == 0 || queries.empty() || rows_.empty()) co_return results;

  // Embedded as single searches embed them (one call per query, run together), so that each
  // query's vector, and so its result, is the one a single search would get.
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(queries.size());
  if (hashing_) {
    for (const auto& query : queries) embeddings.push_back(hashing_->embed(query));
  } else {
    std::vector<Task<std::vector<float>>> calls;
    calls.reserve(queries.size());
    for (const auto& query : queries) calls.push_back(invoke_single(em_invoker_, query));
    embeddings = co_await zorv_host::gather(std::move(calls));
    for (auto& embedding : embeddings) prepare_query_embedding(embedding);
  }

  // Each pass scores a group of queries against a row while the row is in registers; a product
  // is computed as a single search computes it (see vector_scan::dots).
  std::vector<std::size_t> group;  // indexes of the queries in this pass
  for (std::size_t next = 0; next < queries.size();) {
    if (next > 0) co_await zorv_host::sleep(zorv_host::Duration::zero());
    const std::size_t rows = rows_.size();
    const std::size_t dimension = matrix_.dimension();
    group.clear();
    const float* query_data[kQueriesPerPass];
    for (; next < queries.size() && group.size() < kQueriesPerPass; ++next) {
      // A vector of another length finds nothing, as in a single search.
      if (embeddings[next].size() != dimension) continue;
      query_data[group.size()] = embeddings[next].data();
      group.push_back(next);
    }
    if (group.empty()) continue;
    std::vector<TopK> tops(group.size(), TopK(std::min(limit, rows)));
    float scores[kQueriesPerPass];
    for (std::size_t row = 0; row < rows; ++row) {
      if (row + 2 < rows) vector_scan::prefetch(matrix_.row(row + 2), dimension);
      if (!row_matches(row, request)) continue;
      vector_scan::dots(query_data, group.size(), matrix_.row(row), dimension, scores);
      for (std::size_t q = 0; q < group.size(); ++q) tops[q].offer(row, scores[q]);
    }
    for (std::size_t q = 0; q < group.size(); ++q) results[group[q]] = to_chunks(tops[q].take_sorted());
  }
  co_return results;
}

Task<std::vector<float>> InMemoryDataStore::embed_query(const std::string& query) {
  if (hashing_) co_return hashing_->embed(query);  // normalised already
  auto embedding = co_await em_invoker_->invoke(query);
  // Checked after the call: rows may have been added while it ran.
  prepare_query_embedding(embedding);
  co_return embedding;
}

void InMemoryDataStore::prepare_query_embedding(std::vector<float>& embedding) const {
  if (!rows_.empty() && embedding.size() != matrix_.dimension()) {
    throw zorv_host::ValueError("query embedding dimension mismatch: expected " + std::to_string(matrix_.dimension()) +
                                ", got " + std::to_string(embedding.size()));
  }
  normalise(embedding.data(), embedding.size());
}

bool InMemoryDataStore::row_matches(std::size_t row, const Request& request) const {
  return !request.filter || core::filters::matches(*request.filter, rows_[row]);
}

InMemoryDataStore::Ranking InMemoryDataStore::vector_ranking(const std::vector<float>& query,
                                                             const Request& request,
                                                             std::size_t limit) const {
  const std::size_t dimension = matrix_.dimension();
  if (rows_.empty() || query.size() != dimension) return {};
  const std::size_t rows = rows_.size();
  TopK top(std::min(limit, rows));
  for (std::size_t row = 0; row < rows; ++row) {
    if (!row_matches(row, request)) continue;
    top.offer(row, vector_scan::dot(query.data(), matrix_.row(row), dimension));
  }
  return top.take_sorted();
}

InMemoryDataStore::Ranking InMemoryDataStore::fulltext_ranking(const std::string& query,
                                                               const Request& request,
                                                               std::size_t limit) const {
  if (rows_.empty() || total_length_ == 0) return {};
  // Each distinct term once, in the order of its first occurrence.
  std::vector<std::uint32_t>& query_terms = query_terms_;
  query_terms.clear();
  if (term_stamp_.size() < postings_.size()) term_stamp_.resize(postings_.size(), 0);
  if (++query_stamp_ == 0) {
    std::fill(term_stamp_.begin(), term_stamp_.end(), 0);
    query_stamp_ = 1;
  }
  for (const auto& token : query_splitter_.split(query)) {
    auto id = find_term(token);
    if (!id || postings_[*id].size() == 0 || term_stamp_[*id] == query_stamp_) continue;
    term_stamp_[*id] = query_stamp_;
    query_terms.push_back(*id);
  }
  if (query_terms.empty()) return {};
  const auto n = static_cast<double>(rows_.size());
  const double k1 = options_.bm25_k1;
  const double k1_plus_1 = k1 + 1.0;
  const double one_minus_b = 1.0 - options_.bm25_b;
  const double average = static_cast<double>(total_length_) / n;
  const double b_per_token = options_.bm25_b / average;
  auto norm_of = [&](std::uint32_t length) { return k1 * (one_minus_b + b_per_token * length); };
  const std::size_t table_size = std::min<std::size_t>(longest_row_ + 1, kNormTable);
  if (norm_average_ != average || norm_by_length_.size() != table_size) {
    norm_by_length_.resize(table_size);
    for (std::uint32_t length = 0; length < table_size; ++length) {
      const double norm = norm_of(length);
      norm_by_length_[length] = {norm, 1.0 / (1.0 + norm)};
    }
    norm_average_ = average;
  }
  // Scores stay zero between queries; the rows scored here are reset as they are ranked. Per
  // posting a query reads the row's score and token count; the norm comes from the small table.
  if (scores_.size() < rows_.size()) scores_.resize(rows_.size(), 0.0);
  double* const scores = scores_.data();
  const std::uint32_t* const lengths = row_length_.data();
  const LengthNorm* const norms = norm_by_length_.data();
  // tf / (tf + norm) for a term used `tf` times in `row`.
  auto saturation_once = [&](std::uint32_t row) {
    const std::uint32_t length = lengths[row];
    return length < table_size ? norms[length].once : 1.0 / (1.0 + norm_of(length));
  };
  auto saturation = [&](double tf, std::uint32_t row) {
    const std::uint32_t length = lengths[row];
    return tf / (tf + (length < table_size ? norms[length].norm : norm_of(length)));
  };
  auto idf_k1_plus_1 = [&](const Postings& list) {
    const auto df = static_cast<double>(list.size());
    return std::log(1.0 + (n - df + 0.5) / (df + 0.5)) * k1_plus_1;
  };
  TopK top(std::min(limit, rows_.size()));
  // Ranks a row whose score is complete, once: its score is cleared as it is ranked.
  auto rank = [&](std::uint32_t row) {
    const double score = scores[row];
    if (score == 0.0) return;
    if (score > 0.0 && row_matches(row, request)) top.offer(row, score);
    scores[row] = 0.0;
  };
  // A filter that fails leaves no score behind for the next query.
  struct ClearOnFailure {
    const InMemoryDataStore& store;
    double* scores;
    bool armed = true;
    ~ClearOnFailure() {
      if (!armed) return;
      for (auto term : store.query_terms_) {
        for (const std::uint32_t row : store.postings_[term].once) scores[row] = 0.0;
        for (const Posting& posting : store.postings_[term].repeated) scores[posting.row] = 0.0;
      }
    }
  } clear_on_failure{*this, scores};
  const std::size_t last = query_terms.size() - 1;
  for (std::size_t t = 0; t < last; ++t) {
    const Postings& list = postings_[query_terms[t]];
    const double weight = idf_k1_plus_1(list);
    for (const std::uint32_t row : list.once) scores[row] += weight * saturation_once(row);
    for (const Posting& posting : list.repeated) {
      scores[posting.row] += weight * saturation(posting.frequency, posting.row);
    }
  }
  // The last term completes the scores of its rows: they are ranked as it goes. Every other scored
  // row is in an earlier term's list.
  const Postings& final_list = postings_[query_terms[last]];
  const double final_weight = idf_k1_plus_1(final_list);
  for (const std::uint32_t row : final_list.once) {
    scores[row] += final_weight * saturation_once(row);
    rank(row);
  }
  for (const Posting& posting : final_list.repeated) {
    scores[posting.row] += final_weight * saturation(posting.frequency, posting.row);
    rank(posting.row);
  }
  for (std::size_t t = 0; t < last; ++t) {
    const Postings& list = postings_[query_terms[t]];
    for (const std::uint32_t row : list.once) rank(row);
    for (const Posting& posting : list.repeated) rank(posting.row);
  }
  clear_on_failure.armed = false;
  return top.take_sorted();
}

InMemoryDataStore::Ranking InMemoryDataStore::hybrid_ranking(const std::vector<float>& query_embedding,
                                                             const std::string& query, const Request& request,
                                                             std::size_t limit) const {
  limit = std::min(limit, rows_.size());
  const std::size_t candidates = std::max<std::size_t>(limit * 4, 50);
  std::unordered_map<std::size_t, double> fused;
  std::vector<std::size_t> order;  // rows in order of first appearance
  auto add = [&](const Ranking& ranking, double weight) {
    for (std::size_t rank = 1; rank <= ranking.size(); ++rank) {
      auto [it, added] = fused.try_emplace(ranking[rank - 1].first, 0.0);
      if (added) order.push_back(it->first);
      it->second += weight / (static_cast<double>(rank) + options_.rank_constant);
    }
  };
  // A ranking of weight 0 contributes nothing, not even its candidates.
  if (options_.vector_weight > 0.0) {
    add(vector_ranking(query_embedding, request, candidates), options_.vector_weight);
  }
  if (options_.fulltext_weight > 0.0)
    add(fulltext_ranking(query, request, candidates), options_.fulltext_weight);
  TopK top(limit);
  for (auto row : order) top.offer(row, fused[row]);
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
    if (auto row = find_row(value.as_str())) rows.push_back(*row);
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
