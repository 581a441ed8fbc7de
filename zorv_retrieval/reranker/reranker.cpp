/*
 * Implements the reranker base. `_run` turns the framework's keyword input into typed chunks and
 * an optional query, checks them, and awaits `rerank`. `rerank` checks the typed arguments again
 * before awaiting the subclass's `_rerank`. The event formatters build start and finish texts from
 * the same keys and from the returned list. The `detail` helpers let concrete rerankers reorder
 * the caller's chunk pointers by scores or by positions read from a service's JSON reply, and they
 * raise errors in the host's wording on mismatched or malformed input.
 */
#include "zorv_retrieval/reranker/reranker.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <utility>

#include "zorv_core/utils/chunk_message.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::reranker {

using zorv_core::schema::Chunk;

namespace {

// A string holding only white space fails; `is_blank` decides what counts as white space, so a
// query of Unicode spaces alone is refused too.
bool is_nonblank_string(const zorv_host::Value& value) {
  return value.is_str() && !zorv_host::is_blank(value.as_str());
}

// Wraps the subclass's `type_name()` in single quotes, as it appears after "[Start " and
// "[Finished ".
std::string quoted_class_name(const BaseReranker& reranker) { return "'" + reranker.type_name() + "'"; }

}  // namespace

zorv_host::Task<std::vector<ChunkPtr>> BaseReranker::rerank(std::vector<ChunkPtr> chunks,
                                                            std::optional<std::string> query) {
  // A reranker owned by a shared pointer stays alive for the whole call, even when its caller
  // has gone (the leftovers of a failed gather).
  const auto self = weak_from_this().lock();
  // The chunk check runs before the query check, so a call with a null chunk and no query reports
  // the chunks.
  if (_contains_invalid_element(chunks)) {
    throw zorv_host::ValueError("The chunks for reranker must be a `list` of chunks.");
  }
  // Blankness is only tested here; `_rerank` receives the query with its padding intact.
  if (_require_query && (!query || zorv_host::is_blank(*query))) {
    throw zorv_host::ValueError("The query for reranker must be a non-empty `str`.");
  }
  co_return co_await _rerank(std::move(chunks), std::move(query));
}

zorv_host::Task<zorv_host::Value> BaseReranker::_run(zorv_host::Kwargs kwargs) {
  // Runs before the base checks, so a subclass's own error wins, even for empty kwargs.
  _validate_input(kwargs);

  const zorv_host::Value* chunks_value = kwargs.find("chunks");
  // A missing key, a non-list (none, a string, a single chunk) and a list holding any non-chunk
  // all give this one message.
  if (chunks_value == nullptr || !chunks_value->is_list() ||
      _contains_invalid_element(chunks_value->as_list())) {
    throw zorv_host::ValueError(
        "The input kwargs for reranker must include a `chunks` key with a `list` of chunks.");
  }
  const zorv_host::Value* query_value = kwargs.find("query");
  // Reached only once the chunks pass; while the demand holds, a missing, none, non-string or
  // blank query gets this message.
  if (_require_query && (query_value == nullptr || !is_nonblank_string(*query_value))) {
    throw zorv_host::ValueError(
        "The input kwargs for reranker must include a non-empty `query` key of type `str`.");
  }

  std::optional<std::string> query;
  // A none value counts as no query and leaves `query` empty.
  if (query_value != nullptr && !query_value->is_none()) {
    // Without the query demand a subclass takes any query the typed road can carry: a string or
    // none. Anything else has no typed form.
    if (!query_value->is_str()) {
      throw zorv_host::TypeError("The `query` for reranker must be a `str` or None, got " +
                                 query_value->type_name());
    }
    query = query_value->as_str();
  }

  std::vector<ChunkPtr> chunks;
  chunks.reserve(chunks_value->as_list().size());
  // Every element was proved a chunk above, so `as<Chunk>` sees only chunks here.
  for (const auto& element : chunks_value->as_list()) chunks.push_back(element.as<Chunk>());

  // Goes through `rerank`, not `_rerank`, so the typed checks run a second time; the result is
  // wrapped back into a host list.
  co_return zorv_host::to_value(co_await rerank(std::move(chunks), std::move(query)));
}

// Reached only by a subclass that calls up to the hook.
zorv_host::Task<std::vector<ChunkPtr>> BaseReranker::_rerank(std::vector<ChunkPtr>,
                                                             std::optional<std::string>) {
  throw zorv_host::NotImplementedError();
}

void BaseReranker::_validate_input(const zorv_host::Kwargs&) const {}

std::optional<std::string> BaseReranker::_format_input_event(const zorv_host::Kwargs& input_dict) const {
  std::string text = "[Start " + quoted_class_name(*this) + "] Reranking chunks using query: ";
  // `get` on a missing key yields the host's none, so the text then ends in None; a string shows
  // in the host's repr quoting.
  text += zorv_host::repr(input_dict.get("query"));
  const zorv_host::Value* chunks = input_dict.find("chunks");
  // Entries are appended only when every element is a chunk; otherwise the headline stands alone.
  if (chunks != nullptr && chunks->is_list() && !_contains_invalid_element(chunks->as_list())) {
    // Pre-increment makes the first chunk rank 1.
    int rank = 0;
    for (const auto& element : chunks->as_list()) {
      text += zorv_core::utils::format_chunk_message(*element.as<Chunk>(), ++rank);
    }
  }
  return text;
}

std::optional<std::string> BaseReranker::_format_output_event(const zorv_host::Value& output) const {
  if (!output.is_list()) {
    // The host's wording for taking the length of something that is not a list.
    throw zorv_host::TypeError("object of type '" + output.type_name() + "' has no len()");
  }
  const zorv_host::List& chunks = output.as_list();
  // There is no singular form: one chunk gives "reranked 1 chunks.".
  std::string text = "[Finished " + quoted_class_name(*this) + "] Successfully reranked " +
                     std::to_string(chunks.size()) + " chunks.";
  int rank = 0;
  for (const auto& element : chunks) {
    // Checked per element while formatting, so a bad later entry throws after earlier entries were
    // already appended; the partial text is lost.
    if (!element.is<Chunk>()) {
      throw zorv_host::TypeError("A reranked entry must be a Chunk, got " + element.type_name());
    }
    text += zorv_core::utils::format_chunk_message(*element.as<Chunk>(), ++rank);
  }
  return text;
}

bool BaseReranker::_contains_invalid_element(const zorv_host::List& chunks) noexcept {
  // Stops at the first non-chunk; an empty list holds none.
  return std::any_of(chunks.begin(), chunks.end(), [](const zorv_host::Value& v) { return !v.is<Chunk>(); });
}

bool BaseReranker::_contains_invalid_element(const std::vector<ChunkPtr>& chunks) noexcept {
  // On the typed road, a null pointer is the only invalid element.
  return std::any_of(chunks.begin(), chunks.end(), [](const ChunkPtr& chunk) { return chunk == nullptr; });
}

namespace detail {

std::vector<ChunkPtr> sort_by_score_descending(const std::vector<ChunkPtr>& chunks,
                                               const std::vector<double>& scores) {
  // Lengths must match exactly. The chunks stand as argument 2, so 2 scores for 3 chunks reads as
  // "argument 2 is longer".
  if (scores.size() != chunks.size()) {
    // The host's words for a strict pairing of the scores (first) with the chunks (second).
    throw zorv_host::ValueError(scores.size() < chunks.size()
                                    ? "zip() argument 2 is longer than argument 1"
                                    : "zip() argument 2 is shorter than argument 1");
  }
  // Sorts positions, not pointers, so each score stays tied to its chunk.
  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort with `>` keeps ties in input order: scores 0.5, 0.5, 0.9 for a, b, c give c, a,
  // b.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<ChunkPtr> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(chunks[i]);
  return sorted;
}

std::vector<ChunkPtr> pick_by_index(const std::vector<ChunkPtr>& chunks,
                                    const std::vector<std::int64_t>& indexes) {
  std::vector<ChunkPtr> picked;
  picked.reserve(indexes.size());
  for (std::int64_t index : indexes) {
    // The negative test comes first, so -1 is refused before the unsigned cast could turn it into
    // a huge value.
    if (index < 0 || static_cast<std::uint64_t>(index) >= chunks.size()) {
      throw zorv_host::IndexError("list index out of range");
    }
    picked.push_back(chunks[static_cast<std::size_t>(index)]);
  }
  return picked;
}

std::vector<std::int64_t> reply_indexes(const zorv_host::Json& entries, std::string_view not_a_list) {
  // `not_a_list` supplies the caller's own wording, followed by the JSON type name.
  if (!entries.is_array()) {
    throw zorv_host::TypeError(std::string(not_a_list) + ", got " + zorv_host::json_value_type_name(entries));
  }
  std::vector<std::int64_t> indexes;
  indexes.reserve(entries.size());
  for (const zorv_host::Json& entry : entries) {
    if (!entry.is_object()) {
      throw zorv_host::TypeError("a reply entry is not an object, got " +
                                 zorv_host::json_value_type_name(entry));
    }
    auto index = entry.find("index");
    if (index == entry.end()) throw zorv_host::KeyError(zorv_host::repr_string("index"));
    // Only JSON integers pass; a float such as 1.0 is refused.
    if (!index->is_number_integer()) {
      throw zorv_host::TypeError("list indices must be integers, got " +
                                 zorv_host::json_value_type_name(*index));
    }
    // The value is taken as given; nothing here compares it with a list length.
    indexes.push_back(index->get<std::int64_t>());
  }
  return indexes;
}

}  // namespace detail

}  // namespace zorv_retrieval::reranker
