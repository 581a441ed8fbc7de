#pragma once
// The base of the rerankers: components that take a list of chunks and a query and return the
// chunks in a new order.
//
// Two roads lead to a concrete reranker's `_rerank`: the framework's `run(kwargs)` awaits `_run`,
// which checks the "chunks" and "query" keys and awaits `rerank`; `rerank`, which a caller may
// also await directly, checks its arguments again and awaits `_rerank`. Every reranker returns
// the caller's chunk objects (the same pointers), never copies, and writes nothing into them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_core/schema/component.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::reranker {

using zorv_core::schema::ChunkPtr;

// REQUIRES: a reranker owned by `std::shared_ptr` is kept alive by its calls; one owned otherwise
// must outlive every `run`, `rerank` and `_rerank` call made on it.
class BaseReranker : public zorv_core::schema::Component {
 public:
  // Awaits `_rerank(chunks, query)` and returns its result unchanged. ValueError "The chunks for
  // reranker must be a `list` of chunks." when an element is null; while `_require_query` holds,
  // ValueError "The query for reranker must be a non-empty `str`." when `query` is none or blank.
  // The query reaches `_rerank` unstripped.
  zorv_host::Task<std::vector<ChunkPtr>> rerank(std::vector<ChunkPtr> chunks,
                                                std::optional<std::string> query = std::nullopt);

 protected:
  BaseReranker() = default;

  // The framework road: `_validate_input(kwargs)`, then the "chunks" check (a list of chunks),
  // then, while `_require_query` holds, the "query" check (a non-blank string); then awaits
  // `rerank` with the chunks and the query as given (none when absent). Other keys are ignored.
  // The result is a list of the chunks `rerank` returned.
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // The reordering itself. It receives the caller's chunks, all non-null, and, while
  // `_require_query` holds, a query with at least one character that is not white space.
  virtual zorv_host::Task<std::vector<ChunkPtr>> _rerank(std::vector<ChunkPtr> chunks,
                                                         std::optional<std::string> query) = 0;

  // A subclass may refuse keyword input of the framework road by raising; it runs before the
  // base's own checks. The base accepts everything.
  virtual void _validate_input(const zorv_host::Kwargs& kwargs) const;

  // "[Start '<class>'] Reranking chunks using query: <repr of the query>", followed by one entry
  // per chunk when "chunks" is a non-empty list of chunks only.
  std::optional<std::string> _format_input_event(const zorv_host::Kwargs& input_dict) const override;

  // "[Finished '<class>'] Successfully reranked <n> chunks." followed by one entry per chunk.
  // TypeError when `output` is not a list or holds something other than chunks.
  std::optional<std::string> _format_output_event(const zorv_host::Value& output) const override;

  // Whether some element is not a chunk (looking no further than the first such element).
  static bool _contains_invalid_element(const zorv_host::List& chunks) noexcept;
  static bool _contains_invalid_element(const std::vector<ChunkPtr>& chunks) noexcept;

  // Whether `_run` and `rerank` demand a non-empty string query; read at every call.
  bool _require_query = true;
};

namespace detail {

// The chunks in descending order of their scores (`scores[i]` belongs to `chunks[i]`); equal
// scores keep their input order. ValueError when the two lists differ in length, in the host's
// words for a strict pairing ("zip() argument 2 is longer than argument 1").
std::vector<ChunkPtr> sort_by_score_descending(const std::vector<ChunkPtr>& chunks,
                                               const std::vector<double>& scores);

// The chunk at each position of `indexes`, in that order: positions listed twice give the chunk
// twice, positions not listed are left out. IndexError "list index out of range" for a position
// outside the list, negative positions included.
std::vector<ChunkPtr> pick_by_index(const std::vector<ChunkPtr>& chunks,
                                    const std::vector<std::int64_t>& indexes);

// The "index" of each entry of a service's reply list, in reply order. TypeError "<not_a_list>, got
// <type>" when `entries` is not a list, TypeError for an entry that is not an object or an index
// that is not an integer, KeyError 'index' for an entry without one.
std::vector<std::int64_t> reply_indexes(const zorv_host::Json& entries, std::string_view not_a_list);

}  // namespace detail

}  // namespace zorv_retrieval::reranker
