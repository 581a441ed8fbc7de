/*
 * Gives every first-generation retriever one guarded entry point. `retrieve` keeps the retriever
 * alive, then a guarded coroutine checks the time limit, awaits the subclass's `_retrieve`
 * directly or under `wait_for`, and turns time-outs and host errors into one error log and an
 * empty list. `_run` is the framework road: it checks the kwargs in a fixed order before calling
 * `retrieve`, then converts the chunks to a Value. The remaining helpers format the output event,
 * build the class-named logger on first use, and filter chunks by score.
 */
#include "zorv_retrieval/retriever/vector_retriever/vector_retriever.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "zorv_core/utils/chunk_message.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::Value;

// Limits from this many seconds on (about 31 years) mean no limit: they could not be reached, and
// far larger ones would overflow the clock's duration type.
constexpr double kNoLimitSeconds = 1e9;

// The framework road's arguments of `retrieve`, checked in order.
struct RunArguments {
  std::string query;
  // Used when the kwargs carry no "top_k".
  std::int64_t top_k = zorv_datastore::DEFAULT_TOP_K;
  std::optional<Dict> retrieval_params;
  EventEmitterPtr event_emitter;
  std::optional<double> timeout;
  std::optional<double> threshold;
};

// Booleans count as integers and numbers, as in Python, so `true` passes as a `top_k` of 1.
bool is_integer(const Value& value) { return value.is_int() || value.is_bool(); }
bool is_real(const Value& value) { return value.is_number() || value.is_bool(); }
// Maps true to 1.0 and false to 0.0, so a boolean timeout of true means one second.
double real_of(const Value& value) {
  return value.is_bool() ? (value.as_bool() ? 1.0 : 0.0) : value.as_float();
}

// Checks run in the order written, so a missing query is reported before a bad `top_k` or a bad
// timeout.
RunArguments read_run_arguments(const Kwargs& kwargs) {
  RunArguments args;
  const Value* query = kwargs.find("query");
  // Whitespace-only queries are rejected, but an accepted query keeps its surrounding spaces.
  if (!query || !query->is_str() || zorv_host::is_blank(query->as_str())) {
    throw zorv_host::ValueError(
        "The input kwargs for retriever must include a non-empty `query` key of type `str`.");
  }
  args.query = query->as_str();
  if (const Value* top_k = kwargs.find("top_k")) {
    if (!is_integer(*top_k)) throw zorv_host::ValueError("The `top_k` must be of type `int`.");
    args.top_k = top_k->is_bool() ? static_cast<std::int64_t>(top_k->as_bool()) : top_k->as_int();
  }
  if (const Value* params = kwargs.find("retrieval_params")) {
    if (!params->is_dict()) throw zorv_host::ValueError("The `retrieval_params` must be of type `dict`.");
    args.retrieval_params = params->as_dict();
  }
  if (const Value* timeout = kwargs.find("timeout")) {
    if (!is_real(*timeout)) throw zorv_host::ValueError("The `timeout` must be of type `float` or `int`.");
    args.timeout = real_of(*timeout);
  }
  if (const Value* threshold = kwargs.find("threshold")) {
    if (!is_real(*threshold))
      throw zorv_host::ValueError("The `threshold` must be of type `float` or `int`.");
    args.threshold = real_of(*threshold);
  }
  // A None emitter counts as absent. Any other non-EventEmitter value is a TypeError, unlike the
  // other keys, which raise ValueError.
  if (const Value* emitter = kwargs.find("event_emitter"); emitter && !emitter->is_none()) {
    if (!emitter->is<zorv_core::event::EventEmitter>()) {
      throw zorv_host::TypeError("The `event_emitter` must be an EventEmitter, got " + emitter->type_name());
    }
    args.event_emitter = emitter->as<zorv_core::event::EventEmitter>();
  }
  return args;
}

// Logging stays out of the coroutine bodies: g++ 12 mishandles string-literal arguments of
// templates there.
void log_timeout(const zorv_core::utils::Logger& logger, std::optional<double> timeout) {
  // The time-out may come from the hook itself when no limit was set, and the message then reads
  // "None".
  logger.error("Retrieval operation timed out after " + (timeout ? zorv_host::repr_float(*timeout) : "None") +
               " seconds.");
}

void log_error(const zorv_core::utils::Logger& logger, const std::exception& error) {
  logger.error(std::string("Error when performing retrieval: ") + error.what());
}

// Only called below `kNoLimitSeconds`, so the cast to the clock's duration cannot overflow.
zorv_host::Duration limit_of(double seconds) {
  return std::chrono::duration_cast<zorv_host::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

BaseVectorRetriever::BaseVectorRetriever(std::shared_ptr<BaseVectorDataStore> data_store)
    : data_store(std::move(data_store)) {}

zorv_host::Task<std::vector<ChunkPtr>> BaseVectorRetriever::retrieve(std::string query, std::int64_t top_k,
                                                                     std::optional<Dict> retrieval_params,
                                                                     EventEmitterPtr event_emitter,
                                                                     std::optional<double> timeout,
                                                                     std::optional<double> threshold) {
  // `lock()` gives a null owner when the retriever is not held by a `shared_ptr`, so such a
  // retriever must outlive the call itself.
  return zorv_host::keep_alive(weak_from_this().lock(),
                               retrieve_guarded(std::move(query), top_k, std::move(retrieval_params),
                                                std::move(event_emitter), timeout, threshold));
}

zorv_host::Task<std::vector<ChunkPtr>> BaseVectorRetriever::retrieve_guarded(
    std::string query, std::int64_t top_k, std::optional<Dict> retrieval_params,
    EventEmitterPtr event_emitter, std::optional<double> timeout, std::optional<double> threshold) {
  try {
    // NaN has to be caught here: every comparison with it is false, so it would pass the checks
    // below and reach `wait_for`.
    if (timeout && std::isnan(*timeout)) throw zorv_host::ValueError("The `timeout` must not be NaN.");
    // A limit already reached: the hook would be cancelled before its first step.
    if (timeout && *timeout <= 0) throw zorv_host::TimeoutError();
    // The hook is called inside the `try`, so an error it throws before its first suspension is
    // logged like any other.
    auto call =
        _retrieve(std::move(query), top_k, std::move(retrieval_params), std::move(event_emitter), threshold);
    // An infinite limit is also at least `kNoLimitSeconds`, so it runs in the caller's task with
    // no timer.
    if (!timeout || *timeout >= kNoLimitSeconds) co_return co_await std::move(call);
    co_return co_await zorv_host::wait_for(std::move(call), limit_of(*timeout));
  } catch (const zorv_host::TimeoutError&) {
    log_timeout(_logger(), timeout);
  } catch (const zorv_host::Exception& error) {
    log_error(_logger(), error);
  }
  // Reached only after one of the handlers has logged.
  co_return std::vector<ChunkPtr>{};
}

zorv_host::Task<zorv_host::Value> BaseVectorRetriever::_run(Kwargs kwargs) {
  RunArguments args = read_run_arguments(kwargs);
  auto chunks = co_await retrieve(std::move(args.query), args.top_k, std::move(args.retrieval_params),
                                  std::move(args.event_emitter), args.timeout, args.threshold);
  co_return zorv_host::to_value(chunks);
}

zorv_host::Task<std::vector<ChunkPtr>> BaseVectorRetriever::_retrieve(std::string, std::int64_t,
                                                                      std::optional<Dict>, EventEmitterPtr,
                                                                      std::optional<double>) {
  throw zorv_host::NotImplementedError();
}

std::optional<std::string> BaseVectorRetriever::_format_output_event(const Value& output) const {
  const auto& chunks = output.as_list();
  std::string text = "[Finished " + zorv_host::repr_string(type_name()) + "] Successfully retrieved " +
                     std::to_string(chunks.size()) + " chunks.";
  // Ranks shown in the event start at 1.
  int rank = 0;
  for (const auto& chunk : chunks) {
    // A null entry passed through from the store (no threshold) has no fields to show.
    if (chunk.is_none()) throw zorv_host::none_has_no_attribute("content");
    text += zorv_core::utils::format_chunk_message(*chunk.as<zorv_core::schema::Chunk>(), ++rank);
  }
  return text;
}

const zorv_core::utils::Logger& BaseVectorRetriever::_logger() const {
  // Built on first use and cached in the mutable member. `type_name()` is virtual, so the name is
  // the concrete class's.
  if (!logger_) logger_ = zorv_core::utils::LoggerManager().get_logger(type_name());
  return *logger_;
}

std::vector<ChunkPtr> BaseVectorRetriever::_keep_scores_from(std::vector<ChunkPtr> chunks,
                                                             std::optional<double> threshold) {
  // Without a threshold the list is returned unchanged, null entries included.
  if (!threshold) return chunks;
  std::vector<ChunkPtr> kept;
  for (auto& chunk : chunks) {
    if (!chunk) throw zorv_host::none_has_no_attribute("score");
    // A chunk with no score is dropped, and the comparison is inclusive: with threshold 0.5,
    // scores 0.5 and 0.9 are kept and 0.49 is dropped.
    if (chunk->score && *chunk->score >= *threshold) kept.push_back(std::move(chunk));
  }
  return kept;
}

}  // namespace zorv_retrieval::retriever::vector_retriever
