#pragma once
// A first-generation vector store for tests: it records every call and answers with scripted
// replies.

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "zorv_datastore/vector_data_store/vector_data_store.hpp"

namespace zorv_datastore::testing {

using vector_data_store::ChunkPtr;

// Implements `query` and `bm25_query`. Each call is recorded before its reply runs, with its
// arguments as keywords: "query", "top_k" and "retrieval_params" (a dictionary) for `query`, the
// keywords as given for `bm25_query`. The reply of an operation is the last one set for it: a
// fixed list (the same chunk pointers every time), an error, or a handler called with the recorded
// arguments. Without one the reply is an empty list. `type_name()` is settable, so that the double
// can pose as another store class ("ChromaVectorDataStore").
class RecordingVectorDataStore : public vector_data_store::BaseVectorDataStore,
                                 public vector_data_store::BM25QueryStore {
 public:
  enum class Operation { kQuery, kBm25Query };
  struct Call {
    Operation operation;
    zorv_host::Kwargs arguments;
  };
  using Handler = std::function<zorv_host::Task<std::vector<ChunkPtr>>(const zorv_host::Kwargs&)>;

  explicit RecordingVectorDataStore(std::string type_name = "RecordingVectorDataStore")
      : type_name_(std::move(type_name)) {}
  RecordingVectorDataStore(const RecordingVectorDataStore&) = delete;
  RecordingVectorDataStore& operator=(const RecordingVectorDataStore&) = delete;

  std::string type_name() const override { return type_name_; }
  void set_type_name(std::string name) { type_name_ = std::move(name); }

  zorv_host::Task<std::vector<ChunkPtr>> query(std::string query, std::int64_t top_k,
                                               zorv_host::Dict retrieval_params) override;
  zorv_host::Task<std::vector<ChunkPtr>> bm25_query(zorv_host::Kwargs kwargs) override;

  const std::vector<Call>& calls() const noexcept { return calls_; }
  void clear_calls() noexcept { calls_.clear(); }

  void set_result(Operation operation, std::vector<ChunkPtr> chunks);
  void set_error(Operation operation, std::exception_ptr error);
  void set_handler(Operation operation, Handler handler);

 private:
  using Reply = std::variant<std::vector<ChunkPtr>, std::exception_ptr, Handler>;
  zorv_host::Task<std::vector<ChunkPtr>> answer(Operation operation, zorv_host::Kwargs arguments);

  std::string type_name_;
  std::vector<Call> calls_;
  std::map<Operation, Reply> replies_;
};

}  // namespace zorv_datastore::testing
