/*
 * Implements the vector store double: both operations funnel into `answer`, which logs the call
 * and then applies the reply scripted for that operation. `query` packs its positional arguments
 * into keywords, so call records and handlers see one shape for both operations.
 */
#include "zorv_datastore/testing/recording_vector_data_store.hpp"

#include <utility>

#include "zorv_host/errors.hpp"

namespace zorv_datastore::testing {

zorv_host::Task<std::vector<ChunkPtr>> RecordingVectorDataStore::query(std::string query, std::int64_t top_k,
                                                                       zorv_host::Dict retrieval_params) {
  zorv_host::Kwargs arguments;
  // Insertion order fixes the recorded keyword order: "query", "top_k", "retrieval_params".
  arguments.set("query", std::move(query));
  arguments.set("top_k", top_k);
  arguments.set("retrieval_params", std::move(retrieval_params));
  return answer(Operation::kQuery, std::move(arguments));
}

zorv_host::Task<std::vector<ChunkPtr>> RecordingVectorDataStore::bm25_query(zorv_host::Kwargs kwargs) {
  return answer(Operation::kBm25Query, std::move(kwargs));
}

void RecordingVectorDataStore::set_result(Operation operation, std::vector<ChunkPtr> chunks) {
  replies_.insert_or_assign(operation, Reply(std::move(chunks)));
}

void RecordingVectorDataStore::set_error(Operation operation, std::exception_ptr error) {
  // A null error is refused here because `answer` later passes the stored pointer straight to
  // std::rethrow_exception.
  if (!error) throw zorv_host::ValueError("set_error() needs an error");
  replies_.insert_or_assign(operation, Reply(std::move(error)));
}

void RecordingVectorDataStore::set_handler(Operation operation, Handler handler) {
  replies_.insert_or_assign(operation, Reply(std::move(handler)));
}

zorv_host::Task<std::vector<ChunkPtr>> RecordingVectorDataStore::answer(Operation operation,
                                                                        zorv_host::Kwargs arguments) {
  // The call is logged before the reply lookup, so calls with no reply, or a failing one, are
  // recorded as well.
  calls_.push_back(Call{operation, arguments});
  auto it = replies_.find(operation);
  // No reply set for this operation gives an empty list.
  if (it == replies_.end()) co_return std::vector<ChunkPtr>{};
  // A copy: the handler may be replaced while this call is suspended in it.
  Reply reply = it->second;
  if (auto* chunks = std::get_if<std::vector<ChunkPtr>>(&reply)) co_return *chunks;
  if (auto* error = std::get_if<std::exception_ptr>(&reply)) std::rethrow_exception(*error);
  // The handler receives the arguments kept in this frame, and its task is awaited here, so its
  // result or exception becomes this call's outcome.
  co_return co_await std::get<Handler>(reply)(arguments);
}

}  // namespace zorv_datastore::testing
